#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "signin/foundation/kvl_status_code.h"

namespace talvo::kvl::internal {

// The internal record of a signed-in user's profile, as a profile fetcher
// built it.
class GetKvlProfileResultInternal {
 public:
  // An empty record made now: empty texts, the creation time of the secure
  // clock in milliseconds, no refresh interval or profile time, and the pair 1
  // and 2.
  GetKvlProfileResultInternal();
  GetKvlProfileResultInternal(std::string profileStatus, std::string userProfile,
                              uint64_t creationTime, uint64_t refreshInterval, uint64_t profileTime,
                              int32_t firstValue = 0, int32_t secondValue = 0)
      : profileStatus_(std::move(profileStatus)),
        userProfile_(std::move(userProfile)),
        creationTime_(creationTime),
        refreshInterval_(refreshInterval),
        profileTime_(profileTime),
        firstValue_(firstValue),
        secondValue_(secondValue) {}
  GetKvlProfileResultInternal(const GetKvlProfileResultInternal&) = default;
  GetKvlProfileResultInternal& operator=(const GetKvlProfileResultInternal&) = default;

  const std::string& GetProfileStatus() const { return profileStatus_; }
  // The profile as a JSON object text; empty when there is none.
  const std::string& GetUserProfile() const { return userProfile_; }
  // Wall-clock milliseconds when the record was built.
  uint64_t GetCreationTime() const { return creationTime_; }
  // 0 when not set.
  uint64_t GetRefreshInterval() const { return refreshInterval_; }
  uint64_t GetProfileTime() const { return profileTime_; }
  // Two 32-bit values that travel with the record (copied with it).
  int32_t GetFirstValue() const { return firstValue_; }
  int32_t GetSecondValue() const { return secondValue_; }

  void SetUserProfile(const std::string& userProfile) { userProfile_ = userProfile; }

 private:
  std::string profileStatus_;
  std::string userProfile_;
  uint64_t creationTime_;
  uint64_t refreshInterval_;
  uint64_t profileTime_;
  int32_t firstValue_;
  int32_t secondValue_;
};

// The outcome of a profile request: a leading text, its own copy of the
// internal record, and the status.
class GetKvlProfileResult {
 public:
  GetKvlProfileResult(std::string text, const GetKvlProfileResultInternal& internal,
                      int32_t statusValue, const std::error_category& statusCategory)
      : text_(std::move(text)), internal_(internal), status_(statusValue, statusCategory) {}

  const std::string& GetText() const { return text_; }
  const GetKvlProfileResultInternal& GetInternal() const { return internal_; }
  GetKvlProfileResultInternal& GetInternal() { return internal_; }
  std::error_code GetStatus() const { return status_; }

 private:
  std::string text_;
  GetKvlProfileResultInternal internal_;
  std::error_code status_;
};

namespace testing {
class WorkflowResultPeer;
}  // namespace testing

// The outcome of a browser workflow. Nothing here sets the SyncAuth result
// URL or the device-token check: only tests do (testing::WorkflowResultPeer).
class WorkflowResult {
 public:
  WorkflowResult(std::string id, std::string instanceId, std::string version, std::string type,
                 std::string resultUrl)
      : id_(std::move(id)),
        instanceId_(std::move(instanceId)),
        version_(std::move(version)),
        type_(std::move(type)),
        resultUrl_(std::move(resultUrl)) {}

  const std::string& GetId() const { return id_; }
  const std::string& GetInstanceId() const { return instanceId_; }
  const std::string& GetVersion() const { return version_; }
  const std::string& GetType() const { return type_; }
  const std::string& GetResultUrl() const { return resultUrl_; }
  // The result URL to continue with when SyncAuth is on; empty unless set.
  const std::string& GetSyncAuthResultUrl() const { return syncAuthResultUrl_; }
  bool CheckDeviceToken() const { return checkDeviceToken_; }

  void SetResultUrl(const std::string& resultUrl) { resultUrl_ = resultUrl; }

 private:
  std::string id_;
  std::string instanceId_;
  std::string version_;
  std::string type_;
  std::string resultUrl_;
  std::string syncAuthResultUrl_;
  bool checkDeviceToken_ = false;

  friend class testing::WorkflowResultPeer;
};

// A status and a result shared with whoever else holds it (may be null).
template <class Result>
class APIStatusResult {
 public:
  APIStatusResult(KvlStatusCode status, std::shared_ptr<Result> result)
      : status_(status), result_(std::move(result)) {}

  std::shared_ptr<Result> GetResult() const { return result_; }
  const KvlStatusCode& GetStatus() const { return status_; }

 private:
  KvlStatusCode status_;
  std::shared_ptr<Result> result_;
};

// The status of a result, as the analytics and response handlers take it.
template <class Result>
const KvlStatusCode& ToEnumValue(const APIStatusResult<Result>& result) {
  return result.GetStatus();
}

}  // namespace talvo::kvl::internal
