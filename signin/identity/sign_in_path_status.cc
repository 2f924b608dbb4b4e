/*
 * Translates connector statuses into library status codes, and formats statuses and short messages
 * as text. It also supplies the shared empty profile that a result without a profile refers to, so
 * callers of GetProfileResult need no null check.
 */
#include "signin/identity/sign_in_path_status.h"

#include <array>
#include <cstdio>
#include <vector>

namespace talvo::kvl::internal {
namespace {

// Indexed by the connector status, so the order of entries matters: 3 gives 220, 9 gives 103 and
// 18 gives 317.
constexpr std::array<int32_t, 40> kQisToKvl = {
    0,   214, 214, 220, 214, 214, 214, 102, 106, 103,  // 0-9
    214, 214, 214, 214, 214, 214, 214, 214, 317, 302,  // 10-19
    303, 304, 305, 306, 307, 214, 308, 309, 311, 312,  // 20-29
    313, 314, 315, 316, 318, 319, 320, 321, 323, 322,  // 30-39
};

// The cast prints a negative status as its unsigned value: -1 becomes 4294967295.
std::string Prefixed(const char* prefix, int32_t status) {
  return prefix + std::to_string(static_cast<uint32_t>(status));
}

}  // namespace

const GetKvlProfileResultInternal& EmptyProfileResult() {
  // Created on first use and never deleted, so references to it stay valid even during shutdown.
  // Each call returns the same object, which lets callers compare addresses.
  static const GetKvlProfileResultInternal* const empty = new GetKvlProfileResultInternal();
  return *empty;
}

const GetKvlProfileResultInternal& SPHandlerResult::GetProfileResult() const {
  return profile_ ? *profile_ : EmptyProfileResult();
}

std::string FormatQISConnectorStatus(int32_t status) {
  return Prefixed("QISConnectorStatus:", status);
}

std::string FormatKvlStatusCode(int32_t status) {
  return Prefixed("KvlStatusCode:", status);
}

std::string FormatPrincipalMgrOperationStatus(int32_t status) {
  return Prefixed("PrincipalMgrOperationStatus:", status);
}

KvlStatusCode MapQISConnectorStatusToKvlStatus(int32_t status) {
  // The sign is tested before the cast, which would turn a negative value into a huge index. 39 is
  // the last status in the table; 40 already takes the general code.
  if (status < 0 || static_cast<size_t>(status) >= kQisToKvl.size())
    return KvlStatusCode::ErrorFetchingAccessToken;
  return static_cast<KvlStatusCode>(kQisToKvl[static_cast<size_t>(status)]);
}

std::string FormatString(const char* format, const std::string& first, const std::string& second) {
  // The first pass only measures. format may use at most two conversions, both %s, since exactly
  // two strings are passed.
  const int length = std::snprintf(nullptr, 0, format, first.c_str(), second.c_str());
  if (length <= 0)
    return {};
  // One byte more than the length, for the terminating null that snprintf writes; the returned
  // string leaves it out.
  std::vector<char> buffer(static_cast<size_t>(length) + 1);
  std::snprintf(buffer.data(), buffer.size(), format, first.c_str(), second.c_str());
  return std::string(buffer.data(), static_cast<size_t>(length));
}

}  // namespace talvo::kvl::internal
