/*
 * Routes log messages to the targets registered under a name. Dispatch holds the map's lock shared
 * throughout its writes, while removal holds it exclusively, so removeTarget cannot stop a target
 * in mid-dispatch. The map keeps bare pointers: remove a target before destroying it.
 */
#include "nelvoutils/log_target_registry.h"

#include <algorithm>
#include <mutex>

namespace nelvo {

LogTargetRegistry& LogTargetRegistry::instance() {
  // Never destroyed: threads may still log while static objects are torn down.
  static LogTargetRegistry* registry = new LogTargetRegistry();
  return *registry;
}

bool LogTargetRegistry::addTarget(LogTargetBase* target) {
  // Started before the lock is taken, so opening and rotating a file doesn't hold up dispatch to
  // other targets.
  if (target == nullptr || !target->start())
    return false;
  std::unique_lock lock(mutex_);
  auto& list = targets_[target->targetName()];
  if (std::find(list.begin(), list.end(), target) == list.end()) {
    list.push_back(target);
    target->addRegistration();
  }
  return true;
}

bool LogTargetRegistry::removeTarget(LogTargetBase* target) {
  if (target == nullptr)
    return false;
  std::unique_lock lock(mutex_);
  auto entry = targets_.find(target->targetName());
  if (entry == targets_.end())
    return true;
  auto& list = entry->second;
  auto position = std::find(list.begin(), list.end(), target);
  if (list.empty() || position == list.end())
    return false;

  bool result = true;
  if (target->dropRegistration() == 0)
    result = target->stop();
  list.erase(position);
  // Dropping the empty name makes a repeated removal return true; while other targets share the
  // name, it returns false.
  if (list.empty())
    targets_.erase(entry);
  return result;
}

void LogTargetRegistry::dispatch(const char* targetName, int level, const char* context0,
                                 const char* context1, const char* context2, const char* context3,
                                 const char* component, const char* subComponent,
                                 const char* format, va_list args) {
  if (targetName == nullptr)
    return;
  std::shared_lock lock(mutex_);
  auto entry = targets_.find(targetName);
  if (entry == targets_.end())
    return;
  for (LogTargetBase* target : entry->second) {
    va_list copy;
    // Each target needs a fresh copy, because formatting consumes the argument list.
    va_copy(copy, args);
    target->write(level, context0, context1, context2, context3, component, subComponent, format,
                  &copy, 0, true);
    va_end(copy);
  }
}

}  // namespace nelvo
