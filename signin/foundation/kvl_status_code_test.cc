#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "signin/foundation/kvl_status_code.h"
#include "signin/foundation/url_encoding.h"

namespace talvo::kvl {
namespace {

// Whether V names an enumerator of KvlStatusCode. The compiler spells a named
// value by its name in the function's signature and any other value as a cast
// ("V = (talvo::kvl::KvlStatusCode)13"), so the declared codes can be listed
// without writing them down a second time.
template <KvlStatusCode V>
constexpr bool IsDeclared() {
  constexpr std::string_view signature = __PRETTY_FUNCTION__;
  return signature.find("V = (") == std::string_view::npos;
}

// Every area's codes lie below this.
constexpr int kScannedValues = 1024;

template <int... Values>
constexpr std::array<bool, sizeof...(Values)> DeclaredValues(
    std::integer_sequence<int, Values...>) {
  return {IsDeclared<static_cast<KvlStatusCode>(Values)>()...};
}
constexpr auto kDeclared = DeclaredValues(std::make_integer_sequence<int, kScannedValues>{});

// The scan must tell names from casts, or the invariants below hold vacuously.
static_assert(kDeclared[0] && kDeclared[102] && kDeclared[255] && kDeclared[504]);
static_assert(!kDeclared[13] && !kDeclared[247] && !kDeclared[405]);

std::string Text(int value) {
  return make_error_code(static_cast<KvlStatusCode>(value)).message();
}

TEST(KvlStatusCodeTest, EveryDeclaredCodeHasATextOfItsOwnAndNoOtherValueHasOne) {
  std::map<std::string, int> owners;
  for (int value = 0; value < kScannedValues; ++value) {
    const std::string text = Text(value);
    if (!kDeclared[value]) {
      EXPECT_EQ(text, "Unhandled Error") << value << " is no declared code";
      continue;
    }
    EXPECT_FALSE(text.empty()) << value;
    EXPECT_NE(text, "Unhandled Error") << value << " is declared but has no text";
    const auto [owner, fresh] = owners.emplace(text, value);
    EXPECT_TRUE(fresh) << value << " and " << owner->second << " share \"" << text << "\"";
  }
  for (int value : {-1, kScannedValues, 0x7fffffff})
    EXPECT_EQ(Text(value), "Unhandled Error") << value;
}

TEST(KvlStatusCodeTest, CodesReadTheServicesTexts) {
  const std::pair<KvlStatusCode, const char*> rows[] = {
      {KvlStatusCode::Success, "Success"},
      {KvlStatusCode::NetworkError, "Network Error"},
      {KvlStatusCode::InvalidDeviceToken, "Error Fetching Access Token : Invalid Device Token"},
      {KvlStatusCode::QisTooManyRequests, "QIS Error : Too many QIS Client Request"},
      {KvlStatusCode::ProfileSignout, "Profile Signout"},
      {KvlStatusCode::UserAborted, "User Aborted"},
      // Texts are kept character for character: blanks around the colon, spelling included.
      {KvlStatusCode::QisAccessDenied, "QIS Error : Access Denied"},
      {KvlStatusCode::UnauthorisedServerCall, "Unauthorised Server Call"},
      {KvlStatusCode::QisUnknownError, "QIS Error : Unknown error occured at QIS end"},
      {KvlStatusCode::KvluNotifiedTokenUnavailable,
       "Cannot fetch with KVLU nottified token temporarily"},
  };
  for (const auto& [code, text] : rows)
    EXPECT_EQ(make_error_code(code).message(), text) << static_cast<int>(code);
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
  EXPECT_STREQ(fromEnum.category().name(), "KvlStatusCode");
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
