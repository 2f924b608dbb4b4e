/*
 * Guards one event's property list with the event's own mutex, which each lookup, change and copy
 * holds for its whole duration, so a name can be replaced in two steps without another thread
 * seeing it missing.
 */
#include "analytics/analytics_event.h"

#include <algorithm>

namespace AnalyticsFramework {

bool AnalyticsEvent::hasProperty(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return std::any_of(properties_.begin(), properties_.end(), [&](const Property& property) {
    return property.first == name && !property.second.empty();
  });
}

bool AnalyticsEvent::setProperty(const char* name, const char* value) {
  if (name == nullptr || value == nullptr)
    return false;
  // No lock is taken here: the overload called next takes the mutex, which is not recursive.
  return setProperty(std::string(name), std::string(value));
}

bool AnalyticsEvent::setProperty(const std::string& name, const std::string& value) {
  std::lock_guard lock(mutex_);
  auto found = std::find_if(properties_.begin(), properties_.end(),
                            [&](const Property& property) { return property.first == name; });
  if (found != properties_.end())
    properties_.erase(found);
  properties_.emplace_back(name, value);
  return true;
}

// Copied under the lock, so the caller can walk the result while others change the event.
std::vector<Property> AnalyticsEvent::properties() const {
  std::lock_guard lock(mutex_);
  return properties_;
}

int AnalyticsEvent::toQEVXml(std::string&) {
  return 0;
}

int AnalyticsEvent::toIngestJson(std::string&) {
  return 0;
}

}  // namespace AnalyticsFramework
