#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "signin/foundation/result_records.h"
#include "signin/identity/nu_secure_profile_fetcher.h"
#include "signin/identity/nu_workflow_mgr.h"
#include "signin/identity/sign_in_path_status.h"

namespace talvo::kvl::internal {

// The kind of profile a latest-profile request asks for: 0 the authenticated
// profile, 1 device token and profile, 2 the unauthenticated profile; any
// other value asks for nothing.
using ProfileRequestType = int32_t;

// Answers one latest-profile request.
class ILatestSPHandler {
 public:
  virtual ~ILatestSPHandler() = default;
  virtual std::unique_ptr<SPHandlerResult> Handle(std::unique_ptr<WorkflowResult> request,
                                                  int32_t& sequence, ProfileRequestType& type) = 0;
};

// What the latest-profile handler works with; both owned.
class NULatestSecureProfileHandlerParams {
 public:
  NULatestSecureProfileHandlerParams(std::unique_ptr<INUSecureProfileFetcher> fetcher,
                                     std::unique_ptr<INUWorkflowMgr> workflowManager)
      : fetcher_(std::move(fetcher)), workflowManager_(std::move(workflowManager)) {}
  ~NULatestSecureProfileHandlerParams() {
    // The workflow manager goes first, then the fetcher.
    workflowManager_.reset();
    fetcher_.reset();
  }
  NULatestSecureProfileHandlerParams(const NULatestSecureProfileHandlerParams&) = delete;
  NULatestSecureProfileHandlerParams& operator=(const NULatestSecureProfileHandlerParams&) = delete;

  INUSecureProfileFetcher& GetFetcher() const { return *fetcher_; }
  INUWorkflowMgr& GetWorkflowManager() const { return *workflowManager_; }

 private:
  std::unique_ptr<INUSecureProfileFetcher> fetcher_;
  std::unique_ptr<INUWorkflowMgr> workflowManager_;
};

// Routes a latest-profile request by its type to the profile fetcher, and
// turns a plain failure of the fetcher (RESPONSE_UNDEFINED with a status other
// than the sign-in outcomes 248, 103, 220, 255 and 317) into the workflow
// service's error page, when the service supplies one; otherwise the fetcher's
// answer goes back untouched. Nothing thrown inside leaves it: an exception
// becomes 502 with RESPONSE_UNDEFINED and no profile. Made for one request,
// on the caller's thread.
class NULatestSecureProfileHandler : public ILatestSPHandler {
 public:
  explicit NULatestSecureProfileHandler(std::unique_ptr<NULatestSecureProfileHandlerParams> params)
      : params_(std::move(params)) {}

  // No answer for a type other than 0, 1 and 2.
  std::unique_ptr<SPHandlerResult> Handle(std::unique_ptr<WorkflowResult> request,
                                          int32_t& sequence, ProfileRequestType& type) override;

  const std::string& GetName() const { return name_; }

 private:
  std::unique_ptr<SPHandlerResult> Route(std::unique_ptr<WorkflowResult> request, int32_t& sequence,
                                         ProfileRequestType type);

  std::string name_ = "NULatestSecureProfileHandler";
  std::unique_ptr<NULatestSecureProfileHandlerParams> params_;
};

// The latest-profile manager's interface.
class ISPMgr {
 public:
  virtual std::unique_ptr<SPHandlerResult> GetLatestProfile(std::unique_ptr<WorkflowResult> request,
                                                            int32_t& sequence,
                                                            ProfileRequestType& type) = 0;
  virtual ~ISPMgr() = default;
};

// The manager's record: the owned handler.
class SecureProfileManagerParams {
 public:
  explicit SecureProfileManagerParams(std::unique_ptr<ILatestSPHandler> handler)
      : handler_(std::move(handler)) {}
  ILatestSPHandler& GetHandler() const { return *handler_; }

 private:
  std::unique_ptr<ILatestSPHandler> handler_;
};

// The entry of a latest-profile request: hands it to its handler and returns
// the answer unchanged. One per request, built by
// KvlLibFactory::CreateSecureProfileManager.
class SecureProfileManager : public ISPMgr {
 public:
  explicit SecureProfileManager(std::unique_ptr<SecureProfileManagerParams> params)
      : params_(std::move(params)) {}

  std::unique_ptr<SPHandlerResult> GetLatestProfile(std::unique_ptr<WorkflowResult> request,
                                                    int32_t& sequence,
                                                    ProfileRequestType& type) override;

 private:
  std::unique_ptr<SecureProfileManagerParams> params_;
};

}  // namespace talvo::kvl::internal
