#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "signin/foundation/signin_string_utils.h"

namespace talvo::kvl::internal {

// "Req-Id-" followed by a new unique id.
void CreateRequestId(std::string& requestId);

// Appends a copy of the pair; a pair that cannot be stored is dropped.
void AppendHeader(const std::string& name, const std::string& value, StringPairList& headers);

// Appends X-Api-Key (the client id), X-Request-Id (fresh), Content-Type and
// Accept ("application/json" when empty), X-Session-Id and User-Agent (of the
// library's configuration, empty before one is set).
void BuildCommonHeaders(StringPairList& headers, const std::string& clientId,
                        const std::string& contentType, const std::string& accept);

// Appends Authorization (the extra headers' own non-empty one, else "Bearer "
// and the token), then every extra header in the map's order, or the common
// headers when there are none.
void BuildAuthorizedHeaders(StringPairList& headers, const std::string& token,
                            const std::string& clientId,
                            const std::unordered_map<std::string, std::string>& extraHeaders);

// The value of the query parameter named exactly `name` (the query runs from
// the first "?" to the next "#"); nothing is decoded. Empty when absent.
std::string GetUrlParameter(const std::string& url, const std::string& name);

// What the URL a finished sign-in page navigated to says: 0 with the device
// token, or the code of its "error" parameter (1 access_denied, 2
// invalid_request, 3 invalid_client, 4 unauthorized_client, 5
// unsupported_grant_type, 6 invalid_scope, 7 anything else or none).
int32_t ParseAuthorizationResultUrl(const std::string& url, std::string& deviceToken);

}  // namespace talvo::kvl::internal
