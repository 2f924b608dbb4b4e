#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace AnalyticsFramework {

using Property = std::pair<std::string, std::string>;

// One analytics event: an ordered list of text properties. The worker thread may read and set
// properties while a caller still adds to the event, so the list has a lock of its own.
class AnalyticsEvent {
 public:
  AnalyticsEvent() = default;
  explicit AnalyticsEvent(std::string guid) : guid_(std::move(guid)) {}
  virtual ~AnalyticsEvent() = default;
  AnalyticsEvent(const AnalyticsEvent&) = delete;
  AnalyticsEvent& operator=(const AnalyticsEvent&) = delete;

  // True when an entry of the name has a value that is not empty (empty ones are passed over).
  bool hasProperty(const std::string& name) const;
  // False when either text is missing. The first entry of the name is removed and the pair is
  // appended, so a property set again moves to the end and a name never stands twice.
  bool setProperty(const char* name, const char* value);
  bool setProperty(const std::string& name, const std::string& value);
  // A copy of the list, in insertion order.
  std::vector<Property> properties() const;

  // The rendered forms; non-zero on success. The base renders nothing.
  virtual int toQEVXml(std::string& xml);
  virtual int toIngestJson(std::string& json);

  const std::string& guid() const { return guid_; }
  // The handle buffer the manager handed out for this event (owned by the manager's record).
  const char* handle() const { return handle_; }
  void setHandle(const char* handle) { handle_ = handle; }

 private:
  std::string guid_;
  const char* handle_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<Property> properties_;
};

}  // namespace AnalyticsFramework
