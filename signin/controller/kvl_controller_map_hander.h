#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "signin/controller/kvl_controller_request.h"

namespace talvo::kvlcontroller {

// The controller's table of requests (log component "KvlControllerMapHander"):
// every request by id, never removed while the controller lives, and the
// workflow instances handed out by the request they belong to.
//
// Locks: the request table lock and the workflow-instance lock are leaves
// below the controller's request lock; a request's own lock is taken only
// after looking the request up, never while holding the table lock.
class KvlControllerMapHander {
 public:
  KvlControllerMapHander() = default;
  KvlControllerMapHander(const KvlControllerMapHander&) = delete;
  KvlControllerMapHander& operator=(const KvlControllerMapHander&) = delete;

  // 1, 2, 3, ...
  uint64_t NextRequestId() { return idCounter_.fetch_add(1); }

  // Builds a T and keeps it under `id` unless the id is taken (the table then
  // keeps the old entry); returns the new request either way.
  template <class T>
  std::shared_ptr<Request> CreateRequest(uint64_t id, RequestCallback dataCallback,
                                         RequestCallback workflowCallback, RequestDataAPI api,
                                         Request::Runner runner) {
    auto request = std::make_shared<T>(id, std::move(dataCallback), std::move(workflowCallback),
                                       api, std::move(runner));
    std::lock_guard lock(tableLock_);
    table_.emplace(id, request);
    return request;
  }

  // One run of the request (nothing without a request or runner). The caller
  // holds the controller's request lock; the previous run's future comes back
  // so that the caller releases it (which waits for that run when it has not
  // finished) only after it has released that lock.
  [[nodiscard]] std::shared_future<void> ExecuteRequest(const std::shared_ptr<Request>& request);

  // Appends the result to the request's results and returns the request.
  // Throws std::runtime_error when there is no such request or it keeps
  // results of another type.
  template <class R>
  std::shared_ptr<Request> AddResult(uint64_t id, std::shared_ptr<R> result);

  // The request's last stored result: a fixed "pending" answer (status 1)
  // before the first one, a fixed "unknown" answer (status 7) for an id never
  // issued. Throws std::runtime_error for a request of another result type.
  template <class R>
  std::shared_ptr<R> GetResult(uint64_t id);

  std::shared_ptr<Request> FindRequest(uint64_t id) const;
  // The request's last workflow text, counting the read; empty when unknown.
  std::string GetLastWorkflow(uint64_t id) const;

  void SetWorkflowInstance(const std::string& instanceId, uint64_t id);
  uint64_t GetRequestIdForWorkflowInstance(const std::string& instanceId) const;

  // Runs, in id order, every request that has never run. The caller holds the
  // controller's request lock; the futures replaced are all invalid (a request
  // that never ran has none), so nothing is handed back.
  void ExecutePendingRequests();
  // Waits for the last run of every request. Called holding no lock.
  void WaitForAllRequests() const;

 private:
  mutable std::mutex workflowInstanceLock_;
  std::unordered_map<std::string, uint64_t> workflowInstances_;
  std::atomic<uint64_t> idCounter_{1};
  mutable std::mutex tableLock_;
  std::unordered_map<uint64_t, std::shared_ptr<Request>> table_;
};

extern template std::shared_ptr<Request> KvlControllerMapHander::AddResult<ProfileApiResult>(
    uint64_t, std::shared_ptr<ProfileApiResult>);
extern template std::shared_ptr<Request> KvlControllerMapHander::AddResult<AccessTokenApiResult>(
    uint64_t, std::shared_ptr<AccessTokenApiResult>);
extern template std::shared_ptr<ProfileApiResult>
    KvlControllerMapHander::GetResult<ProfileApiResult>(uint64_t);
extern template std::shared_ptr<AccessTokenApiResult>
    KvlControllerMapHander::GetResult<AccessTokenApiResult>(uint64_t);

}  // namespace talvo::kvlcontroller
