/*
 * Finds requests by id, starts their runs, stores and reads their typed results, and maps workflow
 * instance ids back to request ids. Lookups go through FindRequest, which copies the shared
 * pointer out under the table lock, so the request stays alive and its own methods run after that
 * lock is released. The result templates compare the stored kind with R before they downcast.
 */
#include "signin/controller/kvl_controller_map_hander.h"

#include <vector>

#include "signin/foundation/with_logger.h"

namespace talvo::kvlcontroller {
namespace {

using kvl::internal::Logger;
using kvl::internal::WithLogger;

constexpr char kComponent[] = "KvlControllerMapHander";

template <class R>
std::shared_ptr<R> FixedAnswer(kvl::KvlStatusCode status) {
  return std::make_shared<R>(status, nullptr);
}

}  // namespace

std::shared_future<void> KvlControllerMapHander::ExecuteRequest(
    const std::shared_ptr<Request>& request) {
  // The returned shared_future has no state, so a caller must test valid() before waiting on it.
  if (!request || !request->HasRunner())
    return {};
  WithLogger(kComponent, [&](Logger& log) {
    log.Debug("%s: Request id: %lu api: %d count: %d spinner?: %s", "ExecuteRequest",
              static_cast<unsigned long>(request->GetId()), static_cast<int>(request->GetApi()),
              request->GetRunCount(), request->ShowsSpinner() ? "yes" : "no");
  });
  return request->Run();
}

template <class R>
std::shared_ptr<Request> KvlControllerMapHander::AddResult(uint64_t id, std::shared_ptr<R> result) {
  std::shared_ptr<Request> request = FindRequest(id);
  // static_cast makes no run-time check, so this comparison is what keeps a request with another
  // result type from being used as a TypedRequest<R>.
  if (request && request->GetResultKind() == ResultKindOf<R>()) {
    static_cast<TypedRequest<R>&>(*request).AddResult(std::move(result));
    return request;
  }
  WithLogger(kComponent, [&](Logger& log) {
    log.Error(nullptr, "%s: Fatal Error - No map entry or bad result type for request %d",
              "AddResult", static_cast<int>(id));
  });
  throw std::runtime_error(
      "Trying to insert result but no map entry or trying to insert invalid ResultType");
}

template <class R>
std::shared_ptr<R> KvlControllerMapHander::GetResult(uint64_t id) {
  // Made once and shared for the life of the process.
  static const std::shared_ptr<R> pending =
      FixedAnswer<R>(kvl::KvlStatusCode::ProfileResultPending);
  static const std::shared_ptr<R> unknown =
      FixedAnswer<R>(kvl::KvlStatusCode::InvalidNotificationId);
  std::shared_ptr<Request> request = FindRequest(id);
  if (!request)
    return unknown;
  if (request->GetResultKind() != ResultKindOf<R>()) {
    WithLogger(kComponent, [&](Logger& log) {
      log.Error(nullptr, "%s: Fatal Error - Trying to retrieve Request of invalid ResultType %d",
                "GetResult", static_cast<int>(id));
    });
    throw std::runtime_error("Trying to retrieve Request of invalid ResultType");
  }
  std::shared_ptr<R> last = static_cast<TypedRequest<R>&>(*request).ReadLastResult();
  return last ? last : pending;
}

// The template bodies live in this source file and the header declares these instantiations
// extern, so a further result type needs lines in both places or it will not link.
template std::shared_ptr<Request> KvlControllerMapHander::AddResult<ProfileApiResult>(
    uint64_t, std::shared_ptr<ProfileApiResult>);
template std::shared_ptr<Request> KvlControllerMapHander::AddResult<AccessTokenApiResult>(
    uint64_t, std::shared_ptr<AccessTokenApiResult>);
template std::shared_ptr<ProfileApiResult> KvlControllerMapHander::GetResult<ProfileApiResult>(
    uint64_t);
template std::shared_ptr<AccessTokenApiResult>
    KvlControllerMapHander::GetResult<AccessTokenApiResult>(uint64_t);

std::shared_ptr<Request> KvlControllerMapHander::FindRequest(uint64_t id) const {
  std::lock_guard lock(tableLock_);
  auto found = table_.find(id);
  return found == table_.end() ? nullptr : found->second;
}

std::string KvlControllerMapHander::GetLastWorkflow(uint64_t id) const {
  std::shared_ptr<Request> request = FindRequest(id);
  return request ? request->ReadLastWorkflow() : std::string();
}

void KvlControllerMapHander::SetWorkflowInstance(const std::string& instanceId, uint64_t id) {
  if (instanceId.empty())
    return;
  std::lock_guard lock(workflowInstanceLock_);
  // A repeated instance id moves to the newer request: after ("a", 3) and ("a", 5) the lookup
  // gives 5.
  workflowInstances_[instanceId] = id;
}

uint64_t KvlControllerMapHander::GetRequestIdForWorkflowInstance(
    const std::string& instanceId) const {
  std::lock_guard lock(workflowInstanceLock_);
  auto found = workflowInstances_.find(instanceId);
  // 0 can mean "not found" because the id counter starts at 1.
  return found == workflowInstances_.end() ? 0 : found->second;
}

void KvlControllerMapHander::ExecutePendingRequests() {
  std::vector<std::shared_ptr<Request>> slots;
  {
    std::lock_guard lock(tableLock_);
    // The counter holds the next id: with ids 1 to 3 issued it reads 4, giving slots 0 to 3 with
    // slot 0 empty. Indexing by id gives the ascending order that the unordered map lacks.
    slots.resize(idCounter_.load());
    for (const auto& [id, request] : table_)
      if (id < slots.size())
        slots[id] = request;
  }
  for (const std::shared_ptr<Request>& request : slots)
    if (request && request->GetRunCount() == 0)
      (void)ExecuteRequest(request);  // a first run replaces no future
}

void KvlControllerMapHander::WaitForAllRequests() const {
  std::vector<std::shared_ptr<Request>> requests;
  {
    // The pointers are copied first because a run being waited for may call FindRequest, which
    // needs this lock. Requests added after the copy are not waited for.
    std::lock_guard lock(tableLock_);
    for (const auto& entry : table_)
      requests.push_back(entry.second);
  }
  for (const std::shared_ptr<Request>& request : requests)
    request->WaitForLastRun();
}

}  // namespace talvo::kvlcontroller
