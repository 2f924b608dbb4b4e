/*
 * Keeps lists of log targets by name and passes records and headers to the targets of one name.
 * Adding a target opens it and takes a reference; removal takes it off its list, drops the
 * reference, closes it when the count reaches zero and deletes it. Callers hold LogMutex while
 * adding, removing and dispatching, and the lists must not change while a record is on its way to
 * the targets.
 */
#include "signin/foundation/logging_core.h"

#include <algorithm>
#include <cassert>

#include "signin/foundation/kvl_lib_context.h"
#include "signin/foundation/log_mutex.h"
#include "signin/foundation/signin_log_target_base.h"

namespace talvo::kvl::internal {

std::shared_ptr<LoggingCore> LoggingCore::GetInstance() {
  static std::shared_ptr<LoggingCore> instance = std::make_shared<LoggingCore>();
  return instance;
}

LoggingCore::~LoggingCore() {
  // The shutdown mark comes first, so the state is already set while the targets are closed and
  // deleted.
  KvlLibContext::MarkShutdown();
  RemoveAll();
}

bool LoggingCore::AddTarget(LogTargetBase* target) {
  assert(LogMutex.HeldByCurrentThread());
  // Open runs before the lookup, which is why a target already on the list is opened again.
  if (target == nullptr || !target->Open())
    return false;
  auto found = targets_.find(target->GetName());
  if (found == targets_.end()) {
    target->AddRef();
    targets_.emplace(target->GetName(), std::vector<LogTargetBase*>{target});
    return true;
  }
  auto& list = found->second;
  // Targets are told apart by pointer, so two different ones with the same name are both kept.
  if (std::find(list.begin(), list.end(), target) != list.end())
    return true;
  target->AddRef();
  list.push_back(target);
  return true;
}

bool LoggingCore::RemoveTarget(LogTargetBase* target) {
  assert(LogMutex.HeldByCurrentThread());
  if (target == nullptr)
    return false;
  auto found = targets_.find(target->GetName());
  if (found == targets_.end())
    return true;
  auto& list = found->second;
  auto it = std::find(list.begin(), list.end(), target);
  if (it == list.end())
    return false;
  list.erase(it);
  bool result = true;
  if (target->Release() == 0)
    result = target->Close();
  delete target;
  return result;
}

void LoggingCore::RemoveAllTargets() {
  assert(LogMutex.HeldByCurrentThread());
  RemoveAll();
}

// Has no lock check of its own because the destructor runs it too.
void LoggingCore::RemoveAll() {
  for (auto& [name, list] : targets_) {
    // The loop walks a copy because each pass erases from the list itself.
    const std::vector<LogTargetBase*> copy = list;
    for (LogTargetBase* target : copy) {
      list.erase(std::find(list.begin(), list.end(), target));
      if (target->Release() == 0)
        target->Close();
      delete target;
    }
  }
}

const std::vector<LogTargetBase*>& LoggingCore::TargetsOf(const char* name) const {
  assert(LogMutex.HeldByCurrentThread());
  // Being static, the empty list can be returned by reference and stays valid after the call.
  static const std::vector<LogTargetBase*> kNone;
  if (name == nullptr)
    return kNone;
  auto found = targets_.find(name);
  return found == targets_.end() ? kNone : found->second;
}

void LoggingCore::Dispatch(const char* name, int32_t level, const char* sessionId,
                           const char* context, const char* component, const char* subComponent,
                           const char* errorId, const char* detail, const char* format,
                           va_list args, int64_t timeMs) {
  for (LogTargetBase* target : TargetsOf(name)) {
    // Each target formats from its own copy of the arguments.
    va_list copy;
    // Formatting uses up a va_list, so a second target could not start again from the first
    // argument without a fresh copy.
    va_copy(copy, args);
    target->WriteRecord(level, sessionId, context, component, subComponent, errorId, detail, format,
                        copy, timeMs);
    va_end(copy);
  }
}

void LoggingCore::DispatchHeader(const char* name, const char* sessionId, const char* codecId,
                                 const char* deviceId, const char* osUserId, const char* extra) {
  for (LogTargetBase* target : TargetsOf(name))
    target->WriteHeader(sessionId, codecId, deviceId, osUserId, extra);
}

}  // namespace talvo::kvl::internal
