#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "signin/controller/kvl_app_lib.h"

namespace talvo::kvlcontroller {

// The kind of a controller request.
enum RequestDataAPI : int32_t {
  kRequestProfile = 0,  // initial profile, sign-in
  kRequestLocalSignout = 1,
  kRequestAccessToken = 2,
  kRequestLocallyGeneratedWorkflow = 11,
  kRequestProfileRefresh = 12,
};

// An application callback: told the id of the request whose data or workflow
// is ready. May be empty.
using RequestCallback = std::function<void(uint64_t)>;

// The result types of the two typed requests.
using ProfileApiResult = kvl::APIStatusResult<kvl::GetKvlProfileResult>;
using AccessTokenApiResult = kvl::APIStatusResult<kvl::GetQisAccessTokenApiResult>;

// The result kind of a result type: 1 profile results, 2 access-token results.
template <class R>
constexpr int32_t ResultKindOf();
template <>
constexpr int32_t ResultKindOf<ProfileApiResult>() {
  return 1;
}
template <>
constexpr int32_t ResultKindOf<AccessTokenApiResult>() {
  return 2;
}

// One asynchronous request of the controller, held by shared pointer in the
// request map for the life of the controller. Its body runs on a task of its
// own each time the request is run (the runner starts one run); results and
// workflow texts accumulate and readers always get the last one.
//
// Locking: the counts and flags are atomics; the results, the workflow texts,
// the last-run future and the attached workflow result are guarded by the
// request's own lock, which is a leaf (nothing is taken under it). The
// last-run future is replaced only while the caller holds the controller's
// request lock.
class Request {
 public:
  using Runner = std::function<std::future<void>()>;

  Request(int32_t resultKind, uint64_t id, RequestCallback dataCallback,
          RequestCallback workflowCallback, RequestDataAPI api, Runner runner)
      : resultKind_(resultKind),
        id_(id),
        dataCallback_(std::move(dataCallback)),
        workflowCallback_(std::move(workflowCallback)),
        api_(api),
        runner_(std::move(runner)) {}
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // Hooks a platform's requests may give meaning to; here the two queries
  // answer 0 and the operation does nothing.
  virtual int32_t FirstQuery() const { return 0; }
  virtual int32_t SecondQuery() const { return 0; }
  virtual void Nothing() {}
  // True when the URL does not lead through the identity service's jump path.
  virtual bool IsNonJumpUrl(const std::string& url) const {
    return url.find("/qis/jump/") == std::string::npos;
  }
  virtual ~Request() = default;

  int32_t GetResultKind() const { return resultKind_; }
  uint64_t GetId() const { return id_; }
  RequestDataAPI GetApi() const { return api_; }
  const RequestCallback& GetDataCallback() const { return dataCallback_; }
  const RequestCallback& GetWorkflowCallback() const { return workflowCallback_; }
  const RequestCallback& GetSpinnerCallback() const { return spinnerCallback_; }
  bool HasRunner() const { return static_cast<bool>(runner_); }

  bool ShowsSpinner() const { return showsSpinner_.load(); }
  bool GetNotifyData() const { return notifyData_.load(); }
  void SetNotifyData(bool notify) { notifyData_.store(notify); }

  // 1 on the first run, as its body reads it.
  int32_t GetRunCount() const { return runCount_.load(); }
  void DecrementRunCount() { --runCount_; }
  int32_t GetDataNotificationCount() const { return dataNotifications_.load(); }
  void CountDataNotification() { ++dataNotifications_; }
  int32_t GetResultReadCount() const { return resultReads_.load(); }
  int32_t GetWorkflowReadCount() const { return workflowReads_.load(); }
  int32_t GetWorkflowNotificationCount() const { return workflowNotifications_.load(); }

  // Every workflow text handed out for this request, in order.
  std::vector<std::string> GetWorkflowTexts() const;
  // Appends a handed-out workflow and counts the notification.
  void AddWorkflowText(const std::string& text);
  // The last workflow text, counting the read; empty when there is none.
  std::string ReadLastWorkflow();

  // The workflow result this request waited for; taking it leaves none.
  void AttachWorkflowResult(std::unique_ptr<kvl::WorkflowResult> result);
  std::unique_ptr<kvl::WorkflowResult> TakeWorkflowResult();

  // One run: counts it and starts the body; hands back the future of the
  // previous run, which the caller must release only after it has released
  // the controller's request lock (releasing an unfinished future waits for
  // its run).
  std::shared_future<void> Run();
  // Waits for the latest run, when there is one.
  void WaitForLastRun() const;

 protected:
  mutable std::mutex lock_;

 private:
  const int32_t resultKind_;
  const uint64_t id_;
  const RequestCallback dataCallback_;
  const RequestCallback workflowCallback_;
  const RequestCallback spinnerCallback_;
  std::atomic<bool> showsSpinner_{false};
  std::atomic<bool> notifyData_{true};
  const RequestDataAPI api_;
  std::atomic<int32_t> runCount_{0};
  std::atomic<int32_t> dataNotifications_{0};
  std::atomic<int32_t> resultReads_{0};
  std::atomic<int32_t> workflowReads_{0};
  std::atomic<int32_t> workflowNotifications_{0};
  std::vector<std::string> workflowTexts_;
  const Runner runner_;
  std::shared_future<void> lastRun_;
  std::unique_ptr<kvl::WorkflowResult> attachedResult_;

  template <class R>
  friend class TypedRequest;
};

// A request whose results are of type R (ProfileApiResult or
// AccessTokenApiResult).
template <class R>
class TypedRequest final : public Request {
 public:
  TypedRequest(uint64_t id, RequestCallback dataCallback, RequestCallback workflowCallback,
               RequestDataAPI api, Runner runner)
      : Request(ResultKindOf<R>(), id, std::move(dataCallback), std::move(workflowCallback), api,
                std::move(runner)) {}
  ~TypedRequest() override = default;

  void AddResult(std::shared_ptr<R> result) {
    std::lock_guard lock(lock_);
    results_.push_back(std::move(result));
  }
  // The last stored result, counting the read; null when none is stored.
  std::shared_ptr<R> ReadLastResult() {
    std::lock_guard lock(lock_);
    if (results_.empty())
      return nullptr;
    ++resultReads_;
    return results_.back();
  }
  size_t ResultCount() const {
    std::lock_guard lock(lock_);
    return results_.size();
  }

 private:
  std::vector<std::shared_ptr<R>> results_;
};

}  // namespace talvo::kvlcontroller
