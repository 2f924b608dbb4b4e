#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "signin/foundation/result_records.h"

namespace talvo::kvl::internal {

// The results the library's facade hands out inside an APIStatusResult. Plain
// values; the texts are whatever the operation found (empty when it found
// nothing).

struct SetConfigResultInternal {
  int32_t value = 0;
};

// The identity service's token response (for a jump, the connector's jump
// answer) and a second text that is empty here.
struct GetQisAccessTokenApiResult {
  std::string tokenResponse;
  std::string second;
};

struct GetQisContinueTokenApiResult {
  std::string continueTokenResponse;
  std::string second;
};

// The stored principal: the identifier it uses towards the identity service,
// its device token and user id, and a fourth text that is empty here.
struct GetPrincipalApiResult {
  std::string identifier;
  std::string deviceToken;
  std::string userId;
  std::string fourth;
};

struct GetProxyCredentialsApiResult {
  std::string userName;
  std::string password;
};

struct ProcessAuthResultApiResult {
  std::string text;
};

// The answer of a latest-profile request: its response type and the profile
// result.
struct KvlProfileAnswer {
  int32_t responseType = 9;
  std::shared_ptr<GetKvlProfileResult> profileResult;
};

}  // namespace talvo::kvl::internal
