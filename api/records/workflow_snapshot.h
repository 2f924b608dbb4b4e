#pragma once

#include <cstdint>
#include <string>

#include "api/records/workflow_shared_state.h"
#include "api/records/workflow_states.h"

// What the analytics wrappers read of the workflow at the moment they send an
// event: one consistent copy of the shared record's fields, the progress
// figures, and the names the state and screen tables give the ids (empty for
// an id the tables lack).
struct WorkflowSnapshot {
  WorkflowStateId state = 0;
  std::string stateName;
  int32_t screenId = 0;
  std::string screenName;
  std::string errorCodeText;
  std::string errorDetail;
  std::string errorDescription;
  bool installHelperLaunched = true;
  ProgressSharedState progress;
};

WorkflowSnapshot MakeWorkflowSnapshot(const WorkflowSharedState& record,
                                      const ProgressSharedState& progress,
                                      const std::string& errorDescription);

// The tables' names; empty for an id they lack.
std::string WorkflowStateName(WorkflowStateId state);
std::string ScreenName(int32_t screen);
