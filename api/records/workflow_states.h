#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The workflow's state ids: (index << 8) | flags. Ids are compared whole.
using WorkflowStateId = int32_t;

namespace WorkflowFlag {
constexpr int32_t kParentOnly = 1;  // runs only in the unprivileged parent
constexpr int32_t kAdminOnly = 2;   // runs only in a process with administrator rights
constexpr int32_t kWaiting = 4;     // no handler: the step only performs UI actions
}  // namespace WorkflowFlag

enum WorkflowState : WorkflowStateId {
  STATE_NONE = 0x0000,
  ACQUIRE_LOCKS = 0x0101,
  CHECK_GENERAL_SYSTEM_REQUIREMENTS = 0x0201,
  CHECK_FOR_PROXY = 0x0301,
  CHECK_FOR_NETWORK = 0x0401,
  CHECK_FOR_PLATFORM_COMPATIBILITY = 0x0501,
  CHECK_PRODUCT_SYSTEM_REQUIREMENTS = 0x0601,
  SHOW_WELCOME_SCREEN = 0x0701,
  SHOWING_WELCOME_SCREEN = 0x0805,
  START_SIGNIN_WORKFLOW = 0x0901,
  SHOWING_SIGNIN_SCREEN = 0x0a05,
  SHOWING_TYPE3_SIGNIN_SCREEN = 0x0b05,
  SIGNIN_COMPLETE = 0x0c01,
  SHOW_GDPR_SCREEN = 0x0d01,
  SHOWING_GDPR_SCREEN = 0x0e05,
  GDPR_SCREEN_SHOWN = 0x0f01,
  SHOW_MAIN_SCREEN = 0x1201,
  DOWNLOAD_TVD_APPLICATION_XML = 0x1302,
  DOWNLOAD_AND_LOAD_QFX = 0x1402,
  DOWNLOADING_QFX = 0x1506,
  INSTALL_TVD = 0x1602,
  INSTALLING_TVD = 0x1706,
  POST_TVD_INSTALL_ADMIN = 0x1802,
  POST_TVD_INSTALL_PARENT = 0x1901,
  LAUNCH_TDS = 0x1a01,
  INSTALL_ASYNC_PRODUCT = 0x1b01,
  INSTALLING_ASYNC_PRODUCT = 0x1c05,
  INSTALL_PRODUCT = 0x1d01,
  INSTALLING_PRODUCT = 0x1e05,
  POST_PRODUCT_INSTALL = 0x1f01,
  WAITING_TO_LAUNCH_VDD = 0x2004,
  LAUNCH_VDD = 0x2101,
  PRODUCT_INSTALL_ERROR = 0x2205,
  LAUNCH_ALREADY_INSTALLED_PRODUCT = 0x2301,
  FATAL_ERROR_STATE = 0x2400,
  TERMINATE_ZEQ = 0x2500,
};

// One row of the state table.
struct WorkflowStateInfo {
  WorkflowStateId id;
  const char* name;
  const char* handler;  // the WorkflowManager member that runs it; empty for none
};

// The 36 states in table order.
const std::vector<WorkflowStateInfo>& WorkflowStateTable();

inline bool HasWorkflowFlag(WorkflowStateId id, int32_t flag) {
  return (id & flag) != 0;
}

// Whether the elevated child takes its parent's record moving it from `from`
// to `to`: the parent leads the states that are not the administrator's and
// may end the run at any time; the administrator's states are the child's
// own, entered only where the parent hands over after its main screen and
// left by the child itself; nothing comes back from the run's end. Any other
// move (an unknown state included) is not the parent's to make.
bool ChildAcceptsParentTransition(WorkflowStateId from, WorkflowStateId to);

// The page screens the parent shows.
enum ScreenId : int32_t {
  NO_SCREEN = 0,
  SPINNER_BEFORE_WELCOME_SCREEN = 1,
  WELCOME_SCREEN = 2,
  SPINNER_BETWEEN_WELCOME_PELK = 3,
  PELK_SCREEN = 4,
  SPINNER_BEFORE_PELK_TYPE3 = 5,
  SPINNER_AFTER_PELK_TYPE3 = 6,
  SPINNER_AFTER_PELK_SCREEN = 7,
  SPINNER_BEFORE_WEBSSO_POLLING_SCREEN = 8,
  SPINNER_AFTER_WEBSSO_POLLING_SCREEN = 9,
  SURVEY_SCREEN = 10,
  SPINNER_AFTER_SURVEY_SCREEN = 11,
  GDPR_SCREEN = 12,
  MAIN_SCREEN = 13,
  LAUNCH_SCREEN = 14,
  ELEVATION_PERMISSIONS_SCREEN = 15,
};

// The 16 screen names, index = screen id.
const std::vector<const char*>& ScreenNameTable();

// The user's pending decision, performed by the workflow thread before the
// state's handler.
enum UIAction : int32_t {
  UI_ACTION_NONE = 0,
  UI_ACTION_PROXY_CREDENTIALS = 1,
  UI_ACTION_NO_EFFECT = 2,
  UI_ACTION_RETRY = 3,
  UI_ACTION_QUIT_REQUESTED = 4,
  UI_ACTION_QUIT_AND_COLLECT_LOGS = 5,
  UI_ACTION_QUIT = 6,
  UI_ACTION_CONTINUE = 7,
  UI_ACTION_DIALOG_UP = 8,
};

// Where a quit or a dialog stands (the shared record's quit stage).
enum QuitStage : int32_t {
  QUIT_STAGE_NONE = 0,
  QUIT_STAGE_DOWNLOAD_STARTED = 1,
  QUIT_STAGE_PROMPT_UP = 2,
  QUIT_STAGE_CONTINUE = 3,
  QUIT_STAGE_QUITTING = 4,
  QUIT_STAGE_RETRY_DOWNLOAD = 5,
};

// The run's exit code after the user quit.
constexpr int32_t kUserQuitExitCode = 215;
