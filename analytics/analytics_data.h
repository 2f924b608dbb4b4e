#pragma once

#include <memory>
#include <string>

#include "analytics/analytics_event.h"

namespace AnalyticsFramework {

// One registered event as the registry and the queue see it. The record owns the event and the
// handle buffer handed to the creator; the queue shares the record, so a queued event and its
// handle stay alive until the worker has finished with them.
struct AnalyticsData {
  std::unique_ptr<AnalyticsEvent> event;
  std::unique_ptr<char[]> handle;  // the GUID text and its NUL
  // The send's context (a descriptor id, an API key): kept as a copy so the caller's text need
  // not outlive the send, and by the identity of the caller's text for batching.
  std::string context;
  const void* contextIdentity = nullptr;
  bool hasContext = false;
};

}  // namespace AnalyticsFramework
