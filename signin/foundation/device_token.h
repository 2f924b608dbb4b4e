#pragma once

#include <string>

namespace talvo::kvl::internal {

// Reads the claims "device_id", "user_id", "id" and "client_id" (empty when
// missing) from the payload of a device token (header.payload.signature, the
// payload Base64 of a JSON object); the signature is not checked. False when
// the token has not three parts, or, with an ERROR record logged under
// `subComponent`, when the payload is not JSON or a claim is not text-like.
// The outputs are written only once the payload has been parsed.
bool ParseDeviceTokenInternal(const std::string& subComponent, const std::string& token,
                              std::string& deviceId, std::string& userId, std::string& id,
                              std::string& clientId);
bool ParseDeviceToken(const std::string& subComponent, const std::string& token,
                      std::string& deviceId, std::string& userId, std::string& id,
                      std::string& clientId);

}  // namespace talvo::kvl::internal
