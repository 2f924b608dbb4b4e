#pragma once

// Runs the maker's log collector; made by the application context on first use and destroyed first
// in its teardown (its destructor stops a running collection). The core calls none of its
// operations yet; the hand-off subsystem fills it in.
class LctWorkflowHandler {
 public:
  LctWorkflowHandler() = default;
  virtual ~LctWorkflowHandler();
  LctWorkflowHandler(const LctWorkflowHandler&) = delete;
  LctWorkflowHandler& operator=(const LctWorkflowHandler&) = delete;
};
