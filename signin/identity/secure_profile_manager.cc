/*
 * Carries a latest-profile request from the manager through its handler to one of three fetcher
 * operations, and may replace the text of a failed answer with an error workflow. Handle is the
 * exception barrier around Route, which does the routing and the replacement. The request is moved
 * along the whole way, so it cannot be used again once the fetcher has it.
 */
#include "signin/identity/secure_profile_manager.h"

#include <exception>

#include "signin/foundation/kvl_status_code.h"
#include "signin/foundation/with_logger.h"

namespace talvo::kvl::internal {
namespace {

// The fetcher's own sign-in outcomes: they reach the caller as they are.
bool IsSignInOutcome(int32_t status) {
  switch (status) {
    case 248:
    case 103:
    case 220:
    case 255:
    case 317:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::unique_ptr<SPHandlerResult> NULatestSecureProfileHandler::Handle(
    std::unique_ptr<WorkflowResult> request, int32_t& sequence, ProfileRequestType& type) {
  try {
    return Route(std::move(request), sequence, type);
  } catch (...) {
    WithLogger(name_.c_str(),
               [](Logger& logger) { logger.Error("", "Exception thrown in %s", "Handle"); });
    return std::make_unique<SPHandlerResult>("", RESPONSE_UNDEFINED, nullptr,
                                             static_cast<int32_t>(KvlStatusCode::RuntimeError));
  }
}

std::unique_ptr<SPHandlerResult> NULatestSecureProfileHandler::Route(
    std::unique_ptr<WorkflowResult> request, int32_t& sequence, ProfileRequestType type) {
  INUSecureProfileFetcher& fetcher = params_->GetFetcher();
  std::unique_ptr<SPHandlerResult> result;
  switch (type) {
    case 0:
      result = fetcher.GetAuthenticatedProfile(std::move(request), sequence);
      break;
    case 1:
      result = fetcher.GetDeviceTokenAndProfile(std::move(request), sequence);
      break;
    case 2:
      result = fetcher.GetUnauthenticatedProfile(std::move(request), sequence);
      break;
    default:
      return nullptr;
  }
  // A null result passes through here as well, so the code below can rely on having one.
  if (!result || result->GetResponseType() != RESPONSE_UNDEFINED ||
      IsSignInOutcome(result->GetStatusCode()))
    return result;

  const int32_t status = result->GetStatusCode();
  WithLogger(name_.c_str(), [status](Logger& logger) {
    logger.Debug("%s: status %d, the error workflow is fetched from the workflow service", "Handle",
                 status);
  });
  // The status is sent both as a number and in words: 214 gives "214" and "GetLatestSP:Error
  // Fetching Access Token".
  const std::string description = "GetLatestSP:" + GetKvlStatusCodeCategory().message(status);
  std::string workflow;
  if (params_->GetWorkflowManager().GetErrorNotificationWorkflow(std::to_string(status),
                                                                 description, workflow) != 0)
    return result;
  // Only the text changes; response type and status stay. The profile is copied because the old
  // result owns it and is destroyed on return. A result without a profile yields a copy of the
  // shared empty one.
  return std::make_unique<SPHandlerResult>(
      std::move(workflow), result->GetResponseType(),
      std::make_unique<GetKvlProfileResultInternal>(result->GetProfileResult()), status);
}

std::unique_ptr<SPHandlerResult> SecureProfileManager::GetLatestProfile(
    std::unique_ptr<WorkflowResult> request, int32_t& sequence, ProfileRequestType& type) {
  return params_->GetHandler().Handle(std::move(request), sequence, type);
}

}  // namespace talvo::kvl::internal
