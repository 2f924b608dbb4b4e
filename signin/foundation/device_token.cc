/*
 * Splits a device token at its dots, decodes the middle part and copies four claims out of the
 * JSON found there. ParseDeviceToken only forwards to ParseDeviceTokenInternal, which turns
 * exceptions into a false result.
 */
#include "signin/foundation/device_token.h"

#include <json/json.h>

#include <memory>
#include <mutex>

#include "signin/foundation/encoding_utils.h"
#include "signin/foundation/kvl_lib_context.h"
#include "signin/foundation/log_mutex.h"
#include "signin/foundation/signin_logger.h"
#include "signin/foundation/signin_string_utils.h"

namespace talvo::kvl::internal {
namespace {

// LogMutex is held for both the lookup and the use of the logger. Without a logger the message is
// dropped. `format` must contain one "%s", which receives the function name.
void LogError(const std::string& subComponent, const char* format) {
  std::lock_guard lock(LogMutex);
  if (Logger* logger = GetLogger(subComponent, "", ""))
    logger->Error("", format, "ParseDeviceTokenInternal");
}

}  // namespace

bool ParseDeviceTokenInternal(const std::string& subComponent, const std::string& token,
                              std::string& deviceId, std::string& userId, std::string& id,
                              std::string& clientId) {
  try {
    // The separator is a pattern, so the dot is escaped; a plain "." would match any character.
    const std::vector<std::string> parts = SplitString(token, "\\.");
    if (parts.size() != 3)
      return false;
    const std::string payload = Base64Decode(parts[1]);
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (!reader->parse(payload.data(), payload.data() + payload.size(), &root, &errors)) {
      LogError(subComponent, "Failed in parsing device token in %s");
      return false;
    }
    // asString turns an absent claim into an empty text but throws for an object or array. Claims
    // read before the throw stay written: with an object as "user_id", `id` is already set when
    // false is returned.
    id = root["id"].asString();
    userId = root["user_id"].asString();
    deviceId = root["device_id"].asString();
    clientId = root["client_id"].asString();
    return true;
  } catch (...) {
    LogError(subComponent, "Exception thrown in %s");
    return false;
  }
}

bool ParseDeviceToken(const std::string& subComponent, const std::string& token,
                      std::string& deviceId, std::string& userId, std::string& id,
                      std::string& clientId) {
  return ParseDeviceTokenInternal(subComponent, token, deviceId, userId, id, clientId);
}

}  // namespace talvo::kvl::internal
