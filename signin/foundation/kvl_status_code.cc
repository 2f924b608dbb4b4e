/*
 * Turns KvlStatusCode values into std::error_code objects and into readable text. An error code
 * made here pairs the number with the address of one shared category object; when its message is
 * asked for, the category looks the number up in a constant table by binary search. That search
 * needs the rows in rising order, which is checked while compiling. No state changes at run time,
 * so there is no set-up call to make first and no lock to take.
 */
#include "signin/foundation/kvl_status_code.h"

#include <algorithm>
#include <array>
#include <utility>

namespace talvo::kvl {
namespace {

// A code added to the enumeration needs a row here at its sorted place, or its message is
// "Unhandled Error". Gaps between the numbers are fine, but each text must differ from the others,
// as the unit test checks, and texts are kept character for character.
constexpr std::pair<int, const char*> kMessages[] = {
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
    {255, "Exception Caught : the operation was ended by an exception inside the library"},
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

// Compares each row with the one before it. Equal values fail as well as falling ones, so two rows
// for 102 would give 102 >= 102 and return false; the search could otherwise reach only the first
// of them.
constexpr bool SortedByValue() {
  for (size_t i = 1; i < std::size(kMessages); ++i) {
    if (kMessages[i - 1].first >= kMessages[i].first)
      return false;
  }
  return true;
}
static_assert(SortedByValue(), "the message table is searched by value");

// Built at compile time, so code running during the start-up of other static objects can already
// make and describe error codes.
constinit const KvlStatusCodeCategory kCategory;

}  // namespace

// Streaming an error code prints this name before the number, as in "KvlStatusCode:102", so
// changing it changes logged text.
const char* KvlStatusCodeCategory::name() const noexcept {
  return "KvlStatusCode";
}

std::string KvlStatusCodeCategory::message(int value) const {
  // Finds the first row whose value is not below the one asked for, which need not be a match. For
  // 102 it is the row of 102 itself; for 13 it is the row of 101, so the comparison below refuses
  // it. For 505 it is the end of the table, which must be ruled out before the row is read.
  auto it = std::lower_bound(std::begin(kMessages), std::end(kMessages), value,
                             [](const auto& row, int v) { return row.first < v; });
  if (it == std::end(kMessages) || it->first != value)
    return "Unhandled Error";
  return it->second;
}

// Error categories compare by address, so callers must keep the reference: two codes with the same
// number are equal only when both refer to this one object.
const std::error_category& GetKvlStatusCodeCategory() noexcept {
  return kCategory;
}

// The standard library finds this function by the namespace of the enumeration when a
// KvlStatusCode is assigned to a std::error_code, so it has to stay in talvo::kvl. The number is
// not checked: 13 still gives an error code, with the text "Unhandled Error". Success becomes 0,
// which tests as false.
std::error_code make_error_code(KvlStatusCode code) noexcept {
  return std::error_code(static_cast<int>(code), kCategory);
}

}  // namespace talvo::kvl
