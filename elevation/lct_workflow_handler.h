#pragma once

#include "core/api/elevation.h"

// Runs the maker's log collector; made by the application context on first use and destroyed first
// in its teardown (its destructor stops a running collection). The hand-off subsystem fills it in.
class LctWorkflowHandler : public ILctWorkflowHandler {
 public:
  LctWorkflowHandler() = default;
  ~LctWorkflowHandler() override;
};
