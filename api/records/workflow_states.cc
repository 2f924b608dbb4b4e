/*
 * Holds the state and screen tables behind the ids' names, and the rule by which the elevated
 * child judges a state its parent sends. The rule reads the state table only to learn whether the
 * target exists; the rest it decides from the ids themselves, whose low byte carries the flags and
 * whose upper part gives the order. Both tables are built on first use and live until the program
 * ends, so the references handed out stay valid.
 */
#include "api/records/workflow_states.h"

#include <algorithm>

const std::vector<WorkflowStateInfo>& WorkflowStateTable() {
  // A state added to the enum needs a row here too: without one it has no name and the child
  // refuses every move to it.
  static const std::vector<WorkflowStateInfo> table = {
      {STATE_NONE, "STATE_NONE", ""},
      {ACQUIRE_LOCKS, "ACQUIRE_LOCKS", "handleAcquireLocks"},
      {CHECK_GENERAL_SYSTEM_REQUIREMENTS, "CHECK_GENERAL_SYSTEM_REQUIREMENTS",
       "handleCheckGeneralSystemRequirements"},
      {CHECK_FOR_PROXY, "CHECK_FOR_PROXY", "handleCheckForProxy"},
      {CHECK_FOR_NETWORK, "CHECK_FOR_NETWORK", "handleCheckForNetwork"},
      {CHECK_FOR_PLATFORM_COMPATIBILITY, "CHECK_FOR_PLATFORM_COMPATIBILITY",
       "handleCheckForPlatformCompatibility"},
      {CHECK_PRODUCT_SYSTEM_REQUIREMENTS, "CHECK_PRODUCT_SYSTEM_REQUIREMENTS",
       "handleCheckProductSystemRequirements"},
      {SHOW_WELCOME_SCREEN, "SHOW_WELCOME_SCREEN", "handleShowWelcomeScreen"},
      {SHOWING_WELCOME_SCREEN, "SHOWING_WELCOME_SCREEN", ""},
      {START_SIGNIN_WORKFLOW, "START_SIGNIN_WORKFLOW", "handleStartSigninWorkflow"},
      {SHOWING_SIGNIN_SCREEN, "SHOWING_SIGNIN_SCREEN", ""},
      {SHOWING_TYPE3_SIGNIN_SCREEN, "SHOWING_TYPE3_SIGNIN_SCREEN", ""},
      {SIGNIN_COMPLETE, "SIGNIN_COMPLETE", "handleSigninComplete"},
      {SHOW_GDPR_SCREEN, "SHOW_GDPR_SCREEN", "handleShowGdprScreen"},
      {SHOWING_GDPR_SCREEN, "SHOWING_GDPR_SCREEN", ""},
      {GDPR_SCREEN_SHOWN, "GDPR_SCREEN_SHOWN", "handleGdprScreenShown"},
      {SHOW_MAIN_SCREEN, "SHOW_MAIN_SCREEN", "handleShowMainScreen"},
      {DOWNLOAD_TVD_APPLICATION_XML, "DOWNLOAD_TVD_APPLICATION_XML",
       "handleDownloadTVDApplicationXml"},
      {DOWNLOAD_AND_LOAD_QFX, "DOWNLOAD_AND_LOAD_QFX", "handleDownloadAndLoadQFX"},
      {DOWNLOADING_QFX, "DOWNLOADING_QFX", ""},
      {INSTALL_TVD, "INSTALL_TVD", "StartInstallWorkflow"},
      {INSTALLING_TVD, "INSTALLING_TVD", ""},
      {POST_TVD_INSTALL_ADMIN, "POST_TVD_INSTALL_ADMIN", "handlePostTVDInstallAdmin"},
      {POST_TVD_INSTALL_PARENT, "POST_TVD_INSTALL_PARENT", "handlePostTVDInstallParent"},
      {LAUNCH_TDS, "LAUNCH_TDS", "handleLaunchTDS"},
      {INSTALL_ASYNC_PRODUCT, "INSTALL_ASYNC_PRODUCT", "handleInstallAsyncProduct"},
      {INSTALLING_ASYNC_PRODUCT, "INSTALLING_ASYNC_PRODUCT", ""},
      {INSTALL_PRODUCT, "INSTALL_PRODUCT", "handleInstallProduct"},
      {INSTALLING_PRODUCT, "INSTALLING_PRODUCT", ""},
      {POST_PRODUCT_INSTALL, "POST_PRODUCT_INSTALL", "handlePostProductInstall"},
      {WAITING_TO_LAUNCH_VDD, "WAITING_TO_LAUNCH_VDD", ""},
      {LAUNCH_VDD, "LAUNCH_VDD", "handleLaunchVDD"},
      {PRODUCT_INSTALL_ERROR, "PRODUCT_INSTALL_ERROR", ""},
      {LAUNCH_ALREADY_INSTALLED_PRODUCT, "LAUNCH_ALREADY_INSTALLED_PRODUCT",
       "handleLaunchAlreadyInstalledProduct"},
      {FATAL_ERROR_STATE, "FATAL_ERROR_STATE", "handleTerminate"},
      {TERMINATE_ZEQ, "TERMINATE_ZEQ", "handleTerminate"},
  };
  return table;
}

bool ChildAcceptsParentTransition(WorkflowStateId from, WorkflowStateId to) {
  const std::vector<WorkflowStateInfo>& table = WorkflowStateTable();
  if (std::none_of(table.begin(), table.end(),
                   [to](const WorkflowStateInfo& row) { return row.id == to; }))
    return false;
  // Comes before the flag tests so that a repeated state is accepted even when it is the
  // administrator's: INSTALL_TVD to INSTALL_TVD passes here, but the test on `from` below would
  // refuse it.
  if (to == from)
    return true;
  // Tested before the next check, so one end state can still follow the other, as in
  // FATAL_ERROR_STATE to TERMINATE_ZEQ.
  if (to == FATAL_ERROR_STATE || to == TERMINATE_ZEQ)
    return true;
  if (from == FATAL_ERROR_STATE || from == TERMINATE_ZEQ || to == STATE_NONE)
    return false;
  // POST_TVD_INSTALL_ADMIN is 0x1802 and has bit 2 set, so the parent cannot move the child on
  // from it, not even to POST_TVD_INSTALL_PARENT.
  if (HasWorkflowFlag(from, WorkflowFlag::kAdminOnly))
    return false;
  // Ids grow with the table's order: the hand-over comes after the parent's
  // first states only, never again once the child's turn is over.
  if (HasWorkflowFlag(to, WorkflowFlag::kAdminOnly))
    return to == DOWNLOAD_TVD_APPLICATION_XML && from < DOWNLOAD_TVD_APPLICATION_XML;
  // Between the remaining states the order does not matter: a step back, such as
  // SHOWING_SIGNIN_SCREEN to SHOW_WELCOME_SCREEN, passes as well.
  return true;
}

const std::vector<const char*>& ScreenNameTable() {
  // The position is the id, so the order must match ScreenId: MAIN_SCREEN is 13 and names[13] is
  // its text.
  static const std::vector<const char*> names = {
      "NO_SCREEN",
      "SPINNER_BEFORE_WELCOME_SCREEN",
      "WELCOME_SCREEN",
      "SPINNER_BETWEEN_WELCOME_PELK",
      "PELK_SCREEN",
      "SPINNER_BEFORE_PELK_TYPE3",
      "SPINNER_AFTER_PELK_TYPE3",
      "SPINNER_AFTER_PELK_SCREEN",
      "SPINNER_BEFORE_WEBSSO_POLLING_SCREEN",
      "SPINNER_AFTER_WEBSSO_POLLING_SCREEN",
      "SURVEY_SCREEN",
      "SPINNER_AFTER_SURVEY_SCREEN",
      "GDPR_SCREEN",
      "MAIN_SCREEN",
      "LAUNCH_SCREEN",
      "ELEVATION_PERMISSIONS_SCREEN",
  };
  return names;
}
