#pragma once

#include <cstdint>
#include <string>

#include "signin/foundation/signin_string_utils.h"

namespace talvo::kvl::internal {

// The outcome of one library HTTP request (see http_request.h for the values).
using HttpRequestStatus = int32_t;

// The response record of one library HTTP request.
struct HttpRestResponseData {
  HttpRequestStatus status = 16;  // not yet set
  int16_t responseCode = -1;      // no answer (yet)
  StringPairList headers;         // as received, names of standard fields in their standard form
  std::string body;               // every byte received
  std::string rawBody;            // a copy of the body, kept only when the request asks
};

}  // namespace talvo::kvl::internal
