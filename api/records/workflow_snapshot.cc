/*
 * Copies the shared workflow record and the progress figures into a self-contained value, turning
 * the state and screen ids into names through the tables on the way. It takes no lock, so the copy
 * is only as consistent as the arguments the caller passes.
 */
#include "api/records/workflow_snapshot.h"

#include <vector>

std::string WorkflowStateName(WorkflowStateId state) {
  for (const WorkflowStateInfo& row : WorkflowStateTable()) {
    if (row.id == state)
      return row.name;
  }
  return "";
}

std::string ScreenName(int32_t screen) {
  const std::vector<const char*>& names = ScreenNameTable();
  // With 16 names in the table, 15 gives the last one, while 16 or -1 gives an empty text.
  if (screen < 0 || static_cast<size_t>(screen) >= names.size())
    return "";
  return names[static_cast<size_t>(screen)];
}

WorkflowSnapshot MakeWorkflowSnapshot(const WorkflowSharedState& record,
                                      const ProgressSharedState& progress,
                                      const std::string& errorDescription) {
  WorkflowSnapshot snapshot;
  snapshot.state = record.state;
  snapshot.stateName = WorkflowStateName(record.state);
  snapshot.screenId = record.screenId;
  snapshot.screenName = ScreenName(record.screenId);
  snapshot.errorCodeText = record.errorCodeText;
  snapshot.errorDetail = record.errorDetail;
  snapshot.errorDescription = errorDescription;
  snapshot.installHelperLaunched = record.installHelperLaunched != 0;
  snapshot.progress = progress;
  return snapshot;
}
