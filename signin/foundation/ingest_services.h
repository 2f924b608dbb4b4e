#pragma once

#include <cstdint>
#include <string>

#include "signin/foundation/signin_string_utils.h"

namespace talvo::kvl::internal {

// What the library's analytics sender, in this layer, needs of the layers
// built on it: the POST itself (the transport) and the signed-in user's cached
// access token (the identity layer). Each is installed once at the library's
// start; until then no request can be made and there is no token.

// What became of one POST.
struct IngestPostAnswer {
  bool requestMade = false;  // false: the URL gave no request
  int32_t status = 16;       // the HttpRequestStatus, 0 posted, 12 a client error
  int32_t httpCode = -1;
  std::string body;
};

// POSTs `body` to `url` with the headers as given, in their order, and the
// stored proxy credentials when there are any; sent once, no retry.
using IngestPoster = IngestPostAnswer (*)(const std::string& url, const StringPairList& headers,
                                          const std::string& body, int32_t timeoutSeconds);
// The cached access token of the stored principal's device token: a
// KvlStatusCode, 0 with the token, 322 without a stored principal.
using IngestAccessTokenSource = int32_t (*)(std::string& token);

void InstallIngestPoster(IngestPoster poster);
void InstallIngestAccessTokenSource(IngestAccessTokenSource source);

IngestPostAnswer PostIngestThroughTransport(const std::string& url, const StringPairList& headers,
                                            const std::string& body, int32_t timeoutSeconds);
int32_t GetIngestAccessTokenFromIdentity(std::string& token);

}  // namespace talvo::kvl::internal
