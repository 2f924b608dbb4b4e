// The profile request and the device-token revocation of QISConnector.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "signin/foundation/secure_clock.h"
#include "signin/foundation/signin_string_utils.h"
#include "signin/foundation/with_logger.h"
#include "signin/identity/qis_connector.h"
#include "signin/transport/http_request.h"

namespace talvo::kvl::internal {
namespace {

constexpr char kLogName[] = "QISConnector";
constexpr uint64_t kDefaultProfileLifetimeMs = 300 * 1000;

void LogError(const char* format, const char* method) {
  WithLogger(kLogName, [&](Logger& logger) { logger.Error("", format, method); });
}

std::string TrimSpaces(const std::string& text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos)
    return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Caps at the largest value instead of wrapping. A wrapped expiry would be a small number, and the
// profile just stored would count as expired.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// The lifetime the service gives a profile: the seconds of the last readable
// "max-age=N" directive of Cache-Control. A directive without "=" or without a
// number sets nothing.
bool MaxAgeSeconds(const StringPairList& headers, uint64_t& seconds) {
  std::string value;
  if (!FindHeaderValue(headers, "Cache-Control", value) ||
      value.find("max-age") == std::string::npos)
    return false;
  bool found = false;
  size_t start = 0;
  // Walks the comma-separated pieces. The last one ends where the text ends, which sets start to
  // size + 1 and stops the loop. In "no-cache, max-age=60" the second piece gives 60.
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string::npos)
      comma = value.size();
    const std::string piece = TrimSpaces(value.substr(start, comma - start));
    start = comma + 1;
    const size_t equals = piece.find('=');
    if (piece.find("max-age") == std::string::npos || equals == std::string::npos)
      continue;
    const std::string number = TrimSpaces(piece.substr(equals + 1));
    // strtoull would accept a sign and turn "-5" into a huge number, so the first character has to
    // be a digit. Text after the digits is ignored: "60x" reads as 60.
    if (number.empty() || !std::isdigit(static_cast<unsigned char>(number[0])))
      continue;
    // strtoull leaves errno alone on success, so an old ERANGE has to be cleared to recognise an
    // overflow in this call.
    errno = 0;
    const unsigned long long parsed = std::strtoull(number.c_str(), nullptr, 10);
    seconds = errno == ERANGE ? std::numeric_limits<uint64_t>::max() : parsed;
    found = true;
  }
  return found;
}

}  // namespace

// Serves the kept profile while it is fresh, else asks the service and keeps its answer. A kept
// profile, even an expired one, also stands in when the request gives no usable answer. What the
// out text holds depends on the status: the profile on success, the error body after a 400, the
// retry text after a 429 or 503.
QISConnectorStatus QISConnector::FetchProfile(const std::string& accessToken, std::string& profile,
                                              bool forceRefresh) {
  ProfileEntry cached;
  const bool found = GetQISProfileFromMap(accessToken, cached);
  if (found && !forceRefresh && SecureClock::GetCurrentTime(0) < cached.expiry) {
    profile = cached.profile;
    return kQisSuccess;
  }
  // A cache hit has returned by now and is not counted. A refused request returns here without
  // falling back on the kept profile.
  if (ThrottleRequest(BuildRequestKey({accessToken}), kQisRequestTypeProfile) == kQisThrottled) {
    profile.clear();
    return kQisThrottled;
  }

  QisRequest request{.method = "FetchProfile", .path = ProfilePath()};
  request.body = FormBody({{"bearer_token", accessToken}});
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                     {"User-Agent", UserAgent()}};
  request.retries = 2;
  request.operation = KvlIngestSubType::GetQisProfile;

  HttpRestResponseData answer;
  bool requestMade = false;
  const HttpRequestStatus w = Exchange(request, answer, requestMade);
  QISConnectorStatus status = kQisInternalFailure;
  // answered means that the service's own verdict goes to the caller; while it stays false, a kept
  // profile replaces the result below. keep marks the one case whose body is stored.
  bool answered = false;
  bool keep = false;
  if (!requestMade) {
    LogError("HttpRequest instance not found in %s", "FetchProfile");
  } else {
    const int32_t h = answer.responseCode;
    const std::string errorText = ErrorTextOf(answer.body);
    if (w == 0 && h == 200 && !answer.body.empty()) {
      profile = answer.body;
      status = kQisSuccess;
      answered = keep = true;
    } else if (w == 0) {
      // A success without a profile is no answer: the kept profile stands.
      profile.clear();
      status = kQisSuccess;
    } else if (w == 12 && h == 400) {
      profile = answer.body;
      WithLogger(kLogName, [&](Logger& logger) {
        logger.Error("", "%s : Got http error 400 with Error response %s", "FetchProfile",
                     errorText.c_str());
      });
      status = MapQISErrorCode(errorText);
      answered = true;
    } else if ((w == 14 && h == 429) || (w == 15 && h == 503)) {
      // Without a readable Retry-After value the caller still gets kQisRetryLater, but with an
      // empty text.
      if (!ExtractRetryAfterValueFromQisResponseHeader(answer.headers, profile))
        profile.clear();
      status = kQisRetryLater;
      answered = true;
    } else {
      WithLogger(kLogName, [&](Logger& logger) {
        logger.Error("", "%s : Http error %d occurred with Error response %s", "FetchProfile", h,
                     errorText.c_str());
      });
      status = TranslateRequestStatus(w);
      profile.clear();
      // The service refuses this access token, so its kept profile is dropped, and answered stops
      // the copy in cached from being handed out.
      if (status == kQisUnauthorized) {
        RemoveQISProfileFromMap(accessToken);
        answered = true;
      }
    }
    const std::string debugId = GetDebugId(answer.headers);
    ReportNetworkEvent(request.operation, status, h, w, request.path, debugId);
    LogHttpResponse("FetchProfile", w, h, errorText, debugId);
    if (keep) {
      uint64_t seconds = 0;
      // max-age counts seconds and the expiry milliseconds: 60 becomes 60000, and without a
      // max-age the default is 300000, five minutes. A product too large for 64 bits becomes the
      // maximum.
      const uint64_t lifetime = MaxAgeSeconds(answer.headers, seconds)
                                    ? (seconds > std::numeric_limits<uint64_t>::max() / 1000
                                           ? std::numeric_limits<uint64_t>::max()
                                           : seconds * 1000)
                                    : kDefaultProfileLifetimeMs;
      SetQISProfileInMap(accessToken, answer.body,
                         SaturatingAdd(SecureClock::GetCurrentTime(0), lifetime));
    }
  }
  // Covers a request that was never made, a success with no profile, and errors such as a
  // time-out. The caller sees plain success, and only the log tells that the profile is an older
  // one.
  if (!answered && found) {
    profile = cached.profile;
    LogError("%s : Got error, using cache entry", "FetchProfile");
    status = kQisSuccess;
  }
  return status;
}

QISConnectorStatus QISConnector::RevokeDeviceToken(const std::string& deviceToken) {
  if (ClientId().empty())
    return kQisMissingInput;
  QisRequest request{.method = "RevokeDeviceToken", .path = InvalidateTokenPath()};
  request.body = FormBody({{"token_type", "device_token"},
                           {"token", deviceToken},
                           {"client_id", ClientId()},
                           {"cascading", "all"}});
  request.headers = {{"X-QIS-ClientId", ClientId()},
                     {"Content-Type", "application/x-www-form-urlencoded"},
                     {"User-Agent", UserAgent()}};
  request.operation = KvlIngestSubType::RevokeDeviceToken;

  HttpRestResponseData answer;
  bool requestMade = false;
  const HttpRequestStatus w = Exchange(request, answer, requestMade);
  if (!requestMade) {
    LogError("HttpRequest instance not found in %s", "RevokeDeviceToken");
    return kQisInternalFailure;
  }
  QISConnectorStatus status;
  // With request status 0 the response code decides. Any other request status is translated
  // instead, with no response line or network event from here.
  if (w == 0) {
    const int32_t h = answer.responseCode;
    if (h == 200) {
      status = kQisSuccess;
    } else if (h == 407) {
      LogError("%s : Got http error 407", "RevokeDeviceToken");
      status = kQisProxyAuthenticationRequired;
    } else if (h == 401) {
      LogError("%s : Got http error 401", "RevokeDeviceToken");
      status = kQisUnauthorized;
    } else {
      LogError("Http error occurred in %s", "RevokeDeviceToken");
      status = kQisOtherFailure;
    }
    const std::string debugId = GetDebugId(answer.headers);
    ReportNetworkEvent(request.operation, status, h, w, request.path, debugId);
    LogHttpResponse("RevokeDeviceToken", w, h, ErrorTextOf(answer.body), debugId);
  } else {
    status = TranslateRequestStatus(w);
    LogError("Http error occurred in %s", "RevokeDeviceToken");
  }
  // The maps are not searched for this token: they are emptied for the whole process, and
  // throttling counts start again too.
  if (status == kQisSuccess)
    ClearCaches();
  return status;
}

}  // namespace talvo::kvl::internal
