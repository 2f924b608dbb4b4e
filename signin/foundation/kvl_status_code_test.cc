#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "signin/foundation/kvl_status_code.h"
#include "signin/foundation/url_encoding.h"

namespace talvo::kvl {
namespace {

struct MessageCase {
  int value;
  const char* message;
};

TEST(KvlStatusCodeTest, EveryCodeReadsItsOwnText) {
  const MessageCase cases[] = {
      {0, "Success"},
      {1, "Profile Result Pending"},
      {2, "Not Configured"},
      {3, "Already Configured"},
      {4, "Not Implemented"},
      {5, "Invalid Param"},
      {6, "Invalid KVL Config"},
      {7, "Invalid Notification ID"},
      {8, "Invalid Application ID Error"},
      {9, "Invalid Application Version Error"},
      {10, "Invalid Profile Status"},
      {11, "Sign In is not available"},
      {12, "This feature is not available"},
      {101, "Invalid URL"},
      {102, "Network Error"},
      {103, "Proxy Authentication Required"},
      {104, "Unauthorised Server Call"},
      {105, "HTTP Request Cancelled"},
      {106, "HTTP Request Timed Out"},
      {107, "HTTP Failure"},
      {108, "HTTP SSL Failure"},
      {109, "HTTP BAD Request"},
      {201, "Exception Retrieving Latest Profile"},
      {205, "Failed To Save KVL Profile Locally"},
      {206, "Failed To Fetch Principal"},
      {207, "Failed To Fetch Cached KVL Profile"},
      {208, "Failed To Parse Cached KVL Profile"},
      {209, "Failed To Delete Cached KVL Profile"},
      {210, "KVL Profile DAO Failure"},
      {211, "Device ID And Principal Mismatch"},
      {214, "Error Fetching Access Token"},
      {218, "Data Not Found : Principal"},
      {219, "Principal Storage Failure"},
      {220, "Error Fetching Access Token : Invalid Device Token"},
      {221, "Cached KVL Profile And Principal Mismatch"},
      {222, "Runtime Mode Mismatch In Cached KVL Profile"},
      {223, "Application ID Mismatch in Cached KVL Profile"},
      {224, "Access Denied : Save KVL Profile"},
      {225, "Access Denied : Get Cached KVL Profile"},
      {226, "Access Denied : Delete Cached KVL Profile"},
      {227, "Access Denied : Get/Save Principal"},
      {228, "Data Not Found : Cached KVL Profile"},
      {229, "Workflow Retrieval Failed"},
      {230, "Failed To Create Request Body"},
      {231, "Error Fetching PELK Workflow"},
      {232, "Error Fetching Workflow"},
      {233, "Error Fetching QIS Jump token"},
      {234, "Parsing Error : Workflow JSON"},
      {235, "Invalid Workflow Type In Response"},
      {236, "Parsing Error"},
      {237, "Storage Parse Error"},
      {238, "Storage Access Denied"},
      {239, "Storage Read Error"},
      {240, "Storage Write Error"},
      {241, "Storage Delete Error"},
      {242, "Storage Data Not Found"},
      {243, "Storage Error : Insufficient memory"},
      {244, "Storage Error : Insufficient size"},
      {245, "Storage Error : Data conversion failure"},
      {246, "Storage Error : Data not found"},
      {248, "Cannot fetch with KVLU nottified token temporarily"},
      {249, "Session Id mismatch"},
      {250, "Failed to load data from storage to memory"},
      {251, "User Clock has been rolled back"},
      {301, "QIS Error : Access Denied"},
      {302, "QIS Error : Invalid Client"},
      {303, "QIS Error : Invalid Grant"},
      {304, "QIS Error : Unauthorized Client"},
      {305, "QIS Error : Unsupported Response Type"},
      {306, "QIS Error : Invalid Scope"},
      {307, "QIS Error : Unsupported Grant Type"},
      {308, "QIS Error : Bad Request"},
      {309, "QIS Error : TOU has Changed"},
      {310, "QIS Error : Failure in Revoking Device Token"},
      {311, "QIS Error : Terms of use acceptance is not current"},
      {312, "QIS Error : Email Verification Status does not meet required policy"},
      {313, "QIS Error : Some issue with the user account requires attention/action"},
      {314, "QIS Error : Account is currently disabled"},
      {315, "QIS Error : Some issue with the subscription requires attention/action"},
      {316, "QIS Error : No current subscription exists for the user"},
      {317, "QIS Error : Jump url handling required"},
      {318, "QIS Error : Password has recently been changed for the user. Need to sign in again."},
      {319, "QIS Error : Email address needs to be updated in the account."},
      {320,
       "QIS Error : Age confirmation is pending for the account. Need to Visit manage account to "
       "fix this"},
      {321, "QIS Error : This service is not available for non type1 accounts"},
      {322, "QIS Error : Unknown error occured at QIS end"},
      {323, "QIS Error : This service is not available for type1 accounts"},
      {326, "QIS Error : Too many QIS Client Request"},
      {401, "Workflow Required"},
      {402, "KVL Profile Expired"},
      {403, "KVL Profile Unavailable"},
      {404, "Profile Denied"},
      {406, "Profile Locale Reconfigure"},
      {407, "Profile Signin"},
      {408, "Profile Signout"},
      {501, "Internal Error"},
      {502, "Runtime Error"},
      {503, "Generic Failure"},
      {504, "User Aborted"},
  };
  for (const auto& c : cases) {
    const std::error_code code = make_error_code(static_cast<KvlStatusCode>(c.value));
    EXPECT_EQ(code.message(), c.message) << c.value;
    EXPECT_STREQ(code.category().name(), "KvlStatusCode") << c.value;
  }
}

TEST(KvlStatusCodeTest, ValuesWithoutTextReadUnhandledError) {
  for (int value : {13, 14, 110, 247, 252, 300, 324, 325, -1, 1000}) {
    EXPECT_EQ(make_error_code(static_cast<KvlStatusCode>(value)).message(), "Unhandled Error")
        << value;
  }
}

TEST(KvlStatusCodeTest, CaughtExceptionHasItsOwnText) {
  const std::string text = make_error_code(KvlStatusCode::CaughtException).message();
  EXPECT_NE(text, "Unhandled Error");
  EXPECT_FALSE(text.empty());
}

TEST(KvlStatusCodeTest, CodesCompareByValueAndCategory) {
  EXPECT_FALSE(make_error_code(KvlStatusCode::Success));
  EXPECT_TRUE(make_error_code(KvlStatusCode::NetworkError));
  EXPECT_EQ(make_error_code(KvlStatusCode::NetworkError),
            make_error_code(static_cast<KvlStatusCode>(102)));
  const std::error_code fromEnum = KvlStatusCode::NetworkError;  // implicit, as error codes are
  EXPECT_EQ(fromEnum, make_error_code(KvlStatusCode::NetworkError));
  EXPECT_NE(fromEnum, std::error_code(102, std::generic_category()));
  EXPECT_NE(fromEnum, std::error_code(102, std::system_category()));
  EXPECT_EQ(&fromEnum.category(), &GetKvlStatusCodeCategory());
}

}  // namespace
}  // namespace talvo::kvl

namespace talvo::kvl::internal {
namespace {

struct EncodeCase {
  std::string input;
  const char* encoded;
};

const EncodeCase kEncodeCases[] = {
    {"a b&c", "a+b%26c"},
    {"~x-y_z.", "~x-y_z."},
    {"\xE9", "%e9"},
    {"", ""},
    {"AZaz09", "AZaz09"},
    {"/?=+%", "%2f%3f%3d%2b%25"},
    {"\x01\x7f\xff", "%01%7f%ff"},
    {std::string("ab\0cd", 5), "ab"},  // stops at the first NUL byte
};

TEST(UrlEncodingTest, PercentEncodesStrings) {
  for (const auto& c : kEncodeCases) {
    std::string out;
    EXPECT_TRUE(PercentEncode(c.input, out));
    EXPECT_EQ(out, c.encoded) << c.input;
  }
}

TEST(UrlEncodingTest, UrlEncodeAppendsToItsOutput) {
  for (const auto& c : kEncodeCases) {
    std::string out = "k=";
    EXPECT_TRUE(UrlEncode(c.input.c_str(), out));
    EXPECT_EQ(out, std::string("k=") + c.encoded) << c.input;
  }
  std::string out = "x";
  EXPECT_TRUE(UrlEncode(nullptr, out));
  EXPECT_EQ(out, "x");
}

}  // namespace
}  // namespace talvo::kvl::internal
