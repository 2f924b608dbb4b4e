#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "signin/foundation/kvl_status_code.h"
#include "signin/foundation/result_records.h"

namespace talvo::kvl::internal {

// The response type of a profile answer.
enum ProfileResponseType : int32_t {
  RESPONSE_PROVISIONAL = 0,
  RESPONSE_INITIAL = 1,
  RESPONSE_UPDATE = 2,
  RESPONSE_SILENT = 3,
  RESPONSE_SIGNIN = 4,
  RESPONSE_SIGNOUT = 5,
  RESPONSE_SIGNOUTQUIT = 6,
  RESPONSE_UNDEFINED = 9,
};

// The answer of a latest-profile request: a library status, a response type,
// the JSON of a workflow to show (or empty) and the profile record. It has one
// owner at a time and is moved along, never shared.
class SPHandlerResult {
 public:
  SPHandlerResult(std::string statusText, int32_t responseType,
                  std::unique_ptr<GetKvlProfileResultInternal> profile, int32_t statusCode)
      : statusCode_(statusCode),
        responseType_(responseType),
        statusText_(std::move(statusText)),
        profile_(std::move(profile)) {}

  int32_t GetStatusCode() const { return statusCode_; }
  const int32_t& GetResponseType() const { return responseType_; }
  const std::string& GetStatusText() const { return statusText_; }
  // The profile held, or the process-wide empty profile (the same record every
  // time) when there is none.
  const GetKvlProfileResultInternal& GetProfileResult() const;

 private:
  int32_t statusCode_;
  int32_t responseType_;
  std::string statusText_;
  std::unique_ptr<GetKvlProfileResultInternal> profile_;
};

// The process-wide empty profile: a default record, made on first use and
// never changed.
const GetKvlProfileResultInternal& EmptyProfileResult();

// "QISConnectorStatus:", "KvlStatusCode:" and "PrincipalMgrOperationStatus:"
// directly followed by the status as an unsigned 32-bit decimal (-1 is
// 4294967295). They serve as error ids of log lines and as status texts.
std::string FormatQISConnectorStatus(int32_t status);
std::string FormatKvlStatusCode(int32_t status);
std::string FormatPrincipalMgrOperationStatus(int32_t status);

// The library status of an identity-connector status on the profile path: 0 to
// 39 by table, anything else 214 ErrorFetchingAccessToken.
KvlStatusCode MapQISConnectorStatusToKvlStatus(int32_t status);

// `format` (printf style, two text arguments) formatted whatever the length of
// the result.
std::string FormatString(const char* format, const std::string& first, const std::string& second);

}  // namespace talvo::kvl::internal
