/*
 * Drives WorkflowManager one step at a time over recording fakes and checks what it leaves behind:
 * state, UI action, shared record, exit code, page messages and packets to the other process. A
 * typical test sets a state and an action, calls executeUIAction or runCurrentState itself instead
 * of starting the workflow thread, then reads the manager and the call record. Calling
 * executeUIAction alone keeps the new state's handler from running, so the state the action chose
 * can still be seen. The state and screen tables are checked first, because the manager builds its
 * names and handlers from them. The last tests start the real thread and a real copy of the
 * bundle.
 */
#include "core/workflow_manager.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/records/workflow_shared_state.h"
#include "api/records/workflow_states.h"
#include "api/testing/fake_application_context.h"
#include "core/temporary_copy.h"
#include "core/testing/recording_neighbours.h"
#include "core/testing/workflow_fixture.h"
#include "platform/timing.h"
#include "testbed/support/test_support.h"
#include "ui/testing/recording_view_mediator.h"

namespace {

using Strings = std::vector<std::string>;

// A waiting state is left only through a UI action, so a handler there would
// run on every step; every other state but the empty one needs a handler.
TEST(WorkflowStateTableTest, WaitingStatesAndOnlyThoseHaveNoHandler) {
  // Counted so that the loop cannot pass for want of rows: an empty table, or one where no state
  // waits and all have handlers, would satisfy the comparison below and is caught by the count.
  int waiting = 0;
  for (const WorkflowStateInfo& row : WorkflowStateTable()) {
    const bool isWaiting = HasWorkflowFlag(row.id, WorkflowFlag::kWaiting);
    waiting += isWaiting ? 1 : 0;
    // Compares two truth values, so it fails both ways: for a waiting state that has a handler and
    // for a working state that lacks one.
    EXPECT_EQ(std::string(row.handler).empty(), isWaiting || row.id == STATE_NONE) << row.name;
  }
  EXPECT_GT(waiting, 0);
}

// The manager keys its names and handlers by id, and screens by index: a
// repeated id or name, or a screen table that does not match the screen ids,
// would make a state or screen read as another.
TEST(WorkflowStateTableTest, IdsAndNamesAreUniqueAndEveryScreenIdHasAName) {
  std::set<WorkflowStateId> ids;
  std::set<std::string> names;
  for (const WorkflowStateInfo& row : WorkflowStateTable()) {
    EXPECT_TRUE(ids.insert(row.id).second) << row.name;
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
  }
  // Screen ids serve as indexes from 0, so a table whose highest id is
  // ELEVATION_PERMISSIONS_SCREEN needs that id plus one names. A screen added after it must move
  // this bound as well.
  EXPECT_EQ(ScreenNameTable().size(), size_t{ELEVATION_PERMISSIONS_SCREEN} + 1);
}

// The manager reaches its owner only through the core's interface: no
// application context exists in this test, only the recording one.
TEST(WorkflowManagerOwnerTest, RunsStatesOverARecordingOwner) {
  // The scale is set through a static call and so applies to the whole test process, not just to
  // this manager. It is put back to 1 at the end, after the manager is gone, so that later tests
  // run at normal timing.
  platform::Timing::SetScaleForTesting(0.01);
  auto record = std::make_shared<coretest::CallRecord>();
  // 0 stands for a gateway that is neither starting (1) nor connected (2). With no elevated
  // process to leave an administrator-only state to, the step has to fail instead of waiting. The
  // tag set next becomes the tail of the error detail.
  record->gatewayState = 0;
  record->gatewayFailureTag = "-processLaunchFailed";
  coretest::FakeApplicationContext owner(record);
  uitest::InstallRecordingViewMediator(owner);
  const Neighbours neighbours = coretest::RecordingNeighbours(record);
  {
    // The inner block destroys the manager before the owner and the neighbours, which it holds by
    // reference and which must outlive it.
    WorkflowManager manager(owner, neighbours);
    manager.setCurrentState(DOWNLOAD_TVD_APPLICATION_XML);
    manager.runCurrentState();
    EXPECT_EQ(manager.getCurrentState(), FATAL_ERROR_STATE);
    EXPECT_EQ(manager.sharedState().errorDetail, "OtherProcessInactive-processLaunchFailed");
    EXPECT_EQ(record->callsStartingWith("ViewMediator::showErrorAlert").size(), 1u);
    ASSERT_EQ(record->packets().size(), 1u);
    // 6 is the packet kind of the workflow record; the progress record travels as kind 8.
    EXPECT_EQ(record->packets()[0].first, 6);
    // The dialog went up with the state already this process's (the record
    // sent with it says so): the page's answer acts here, not in the child.
    const std::optional<WorkflowSharedState> sent =
        WorkflowSharedState::fromBase64(record->packets()[0].second);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->state, FATAL_ERROR_STATE);

    // The terminating state ends the run through the owner's flag.
    manager.setCurrentUIAction(UI_ACTION_NONE);
    EXPECT_FALSE(owner.terminate.load());
    // The action was cleared first because an action saying that a dialog is up stops the step
    // before the state's handler. With it gone, FATAL_ERROR_STATE's handler runs and sets the
    // flag.
    manager.runCurrentState();
    EXPECT_TRUE(owner.terminate.load());
  }
  platform::Timing::SetScaleForTesting(1);
}

// Gives the TEST_F tests their suite name. The framework builds a new fixture object for each
// test, so manager_, context_ and record_ carry nothing from one test to the next; loops within a
// test have to reset what they reuse.
class WorkflowManagerTest : public coretest::WorkflowFixture {};

// Covers the three kinds of id: working states with a handler, a waiting state and the empty one
// without, and 0x1000, which the table does not hold and which reads as an empty name instead of
// failing.
TEST_F(WorkflowManagerTest, NamesAndHandlersComeFromTheTable) {
  EXPECT_EQ(manager_->stateName(INSTALLING_TVD), "INSTALLING_TVD");
  EXPECT_EQ(manager_->stateName(0x1000), "");
  EXPECT_EQ(manager_->screenName(MAIN_SCREEN), "MAIN_SCREEN");
  EXPECT_TRUE(manager_->hasHandler(ACQUIRE_LOCKS));
  EXPECT_TRUE(manager_->hasHandler(TERMINATE_ZEQ));
  EXPECT_TRUE(manager_->hasHandler(FATAL_ERROR_STATE));
  EXPECT_FALSE(manager_->hasHandler(SHOWING_WELCOME_SCREEN));
  EXPECT_FALSE(manager_->hasHandler(STATE_NONE));
}

// Whether a step reached the state: a pending "no effect" action is cleared
// only when the step performs the state's UI actions.
TEST_F(WorkflowManagerTest, EachProcessRunsOnlyTheStatesItsFlagsGiveIt) {
  // `child` and `admin` describe the process taking the step, `gateway` its link to the other one:
  // 0 inactive, 1 starting, 2 connected. `runs` says whether the step gets as far as the UI
  // action.
  struct Case {
    WorkflowStateId state;
    bool child, admin;
    int32_t gateway;
    bool runs;
  };
  const Case cases[] = {
      {CHECK_FOR_PROXY, true, true, 2, false},  // parent state in the elevated child
      {CHECK_FOR_PROXY, false, false, 0, true},
      {CHECK_FOR_PROXY, false, true, 0, true},
      {DOWNLOAD_TVD_APPLICATION_XML, false, false, 1, false},  // the child is being started
      {DOWNLOAD_TVD_APPLICATION_XML, false, false, 2, false},  // the child runs it
      {DOWNLOAD_TVD_APPLICATION_XML, true, true, 2, true},
      {DOWNLOAD_TVD_APPLICATION_XML, false, true, 0, true},  // administrator parent, silent run
      {WAITING_TO_LAUNCH_VDD, true, true, 2, true},
      {WAITING_TO_LAUNCH_VDD, false, false, 2, true},
  };
  for (const Case& c : cases) {
    // One manager plays all the processes in turn. This works because the step looks at the
    // context's flags and the gateway's state when it runs, not when the manager is built.
    context_->isChild = c.child;
    context_->isAdmin = c.admin;
    record_->gatewayState = c.gateway;
    manager_->setCurrentState(c.state);
    manager_->setCurrentUIAction(UI_ACTION_NO_EFFECT);
    manager_->runCurrentState();
    // UI_ACTION_NO_EFFECT serves as a probe. For DOWNLOAD_TVD_APPLICATION_XML in an unprivileged
    // parent with gateway 2, the process filter ends the step first and the action stays; in the
    // elevated child the same state gets through and the action becomes UI_ACTION_NONE.
    EXPECT_EQ(manager_->getCurrentUIAction(), c.runs ? UI_ACTION_NONE : UI_ACTION_NO_EFFECT)
        << manager_->stateName(c.state) << " child " << c.child << " admin " << c.admin;
    if (!c.runs) {
      EXPECT_EQ(manager_->getCurrentState(), c.state);  // a handler may move a state it ran
    }
  }
}

TEST_F(WorkflowManagerTest, AnAdministratorStateWithoutElevatedProcessIsFatal) {
  record_->gatewayState = 0;
  record_->gatewayFailureTag = "-commBridgeIPCFailed";
  manager_->setCurrentState(INSTALL_TVD);
  manager_->runCurrentState();
  EXPECT_EQ(manager_->getCurrentState(), FATAL_ERROR_STATE);
  const WorkflowSharedState record = Record();
  EXPECT_EQ(record.errorDetail, "OtherProcessInactive-commBridgeIPCFailed");
  // The code text is the letter P followed by the error number, here 1. The retry flag of 0 goes
  // with a dialog that offers nothing but quitting.
  EXPECT_EQ(record.errorCodeText, "P1");
  EXPECT_EQ(record.retryFlag, 0);
  EXPECT_EQ(PageMessages(), Strings({"showErrorAlert(vdq.error.init.generic,quitInstallation,1,,"
                                     "vdq.error.info.generic.title,,false,,)"}));
}

TEST_F(WorkflowManagerTest, ADialogStopsTheStepAndTheRecordIsSent) {
  manager_->setCurrentState(CHECK_FOR_PROXY);
  manager_->setCurrentUIAction(UI_ACTION_DIALOG_UP);
  manager_->runCurrentState();
  EXPECT_EQ(manager_->getCurrentUIAction(), UI_ACTION_DIALOG_UP);
  ASSERT_EQ(record_->packets().size(), 1u);
  EXPECT_EQ(record_->packets()[0].first, 6);
  // 352 Base64 characters are 88 groups of four, so the packed record holds 262 to 264 bytes. Both
  // processes must agree on this size, since a record of another size is dropped on arrival; a
  // field added to the record changes the number.
  EXPECT_EQ(record_->packets()[0].second.size(), 352u);
  // Read as the plain number 8, the value of UI_ACTION_DIALOG_UP, which pins the value that
  // crosses between the processes and not just the name.
  EXPECT_EQ(WorkflowSharedState::fromBase64(record_->packets()[0].second)->uiAction, 8);
  // Nothing changed since: nothing is sent again.
  manager_->runCurrentState();
  EXPECT_EQ(record_->packets().size(), 1u);
}

TEST_F(WorkflowManagerTest, RetryClearsTheErrorAndMovesOnByState) {
  struct Case {
    WorkflowStateId state;
    WorkflowStateId next;
    Strings calls;
  };
  // `next` is the state after the retry and `calls` what the retry itself triggered. The check
  // states move on to the following check instead of repeating the one that failed, while the
  // sign-in and product states stay where they are and restart their work through a call.
  // SHOW_MAIN_SCREEN shows a state with no retry of its own: the error is cleared and nothing else
  // happens.
  const std::vector<Case> cases = {
      {ACQUIRE_LOCKS, ACQUIRE_LOCKS, {"showResumeScreen"}},
      {CHECK_FOR_NETWORK, CHECK_FOR_PLATFORM_COMPATIBILITY, {}},
      {CHECK_FOR_PLATFORM_COMPATIBILITY, CHECK_PRODUCT_SYSTEM_REQUIREMENTS, {}},
      {CHECK_PRODUCT_SYSTEM_REQUIREMENTS, SHOW_WELCOME_SCREEN, {}},
      {SHOWING_SIGNIN_SCREEN,
       SHOWING_SIGNIN_SCREEN,
       {"showReconnectScreen", "ViewMediator::startSignIn"}},
      {DOWNLOADING_QFX, DOWNLOAD_AND_LOAD_QFX, {}},
      {INSTALLING_ASYNC_PRODUCT,
       INSTALLING_ASYNC_PRODUCT,
       {"ProductInstallManager::productPerformAction(0)"}},
      {INSTALL_PRODUCT, INSTALL_PRODUCT, {"ProductInstallManager::productPerformAction(0)"}},
      {INSTALLING_PRODUCT, INSTALLING_PRODUCT, {"ProductInstallManager::productPerformAction(0)"}},
      {SHOW_MAIN_SCREEN, SHOW_MAIN_SCREEN, {}},
  };
  context_->isAdmin = true;
  for (const Case& c : cases) {
    Forget();
    manager_->setCurrentState(c.state);
    manager_->setErrorCode("P206");
    manager_->setErrorDetail("detail");
    manager_->setFailedUrl("https://x.test");
    manager_->setCurrentUIAction(UI_ACTION_RETRY);
    // True lets the step go on to the handler of the state just chosen, so a retry takes effect
    // within the same step.
    EXPECT_TRUE(manager_->executeUIAction());
    EXPECT_EQ(manager_->getCurrentState(), c.next) << manager_->stateName(c.state);
    // The calls are gathered by group, page messages first, then the sign-in, then the product
    // manager. The expected lists follow that grouping and say nothing about the order in time
    // between groups.
    Strings calls = PageMessages();
    for (const std::string& call : Calls("ViewMediator::startSignIn"))
      calls.push_back(call);
    for (const std::string& call : Calls("ProductInstallManager::"))
      calls.push_back(call);
    EXPECT_EQ(calls, c.calls) << manager_->stateName(c.state);
    const WorkflowSharedState record = Record();
    EXPECT_EQ(record.errorCodeText, "");
    EXPECT_EQ(record.errorDetail, "");
    EXPECT_EQ(record.failedUrl, "");
    EXPECT_EQ(record.uiAction, UI_ACTION_NONE);
  }
}

TEST_F(WorkflowManagerTest, RetryOfTheClientDownloadReportsTheFailure) {
  // 206 has a status name, 7 has none and is reported as the decimal text "7", so both ways of
  // naming a status are covered.
  for (int32_t code : {206, 7}) {
    Forget();
    manager_->setCurrentState(INSTALLING_TVD);
    manager_->setExitCode(code);
    // The third number is the percent reached, and it comes back as event.value=37 in the error
    // event below.
    manager_->setProgressState({1, 2, 37});
    manager_->setCurrentUIAction(UI_ACTION_RETRY);
    manager_->executeUIAction();
    const std::string name = code == 206 ? "QFX_STATUS_DOWNLOAD_NETWORK_UNAVAILABLE" : "7";
    // The retry reaches the install through the quit stage: the answer to the library's progress
    // callback looks at that stage before it looks at the kind of record.
    EXPECT_EQ(Record().quitStage, QUIT_STAGE_RETRY_DOWNLOAD);
    EXPECT_EQ(Calls("QEVWrapper::"), Strings({"QEVWrapper::sendDownloadRetryEvent(" + name + ")"}));
    EXPECT_EQ(Calls("IngestWrapper::"),
              Strings({"IngestWrapper::sendErrorEvent(TVDC_BOOTSTRAP_DL_RETRY,VDQ Install,retry," +
                       std::to_string(code) + ",download," + name + ",0){event.value=37}"}));
  }
}

TEST_F(WorkflowManagerTest, ProxyCredentialsGoEverywhereThenTheStateMovesOn) {
  // The action is a bare number and carries no credentials, so they have to be in the context
  // before the action is set.
  context_->setProxyCredentials("user", "secret");
  manager_->setCurrentState(CHECK_FOR_NETWORK);
  manager_->setCurrentUIAction(UI_ACTION_PROXY_CREDENTIALS);
  EXPECT_TRUE(manager_->executeUIAction());
  EXPECT_EQ(Calls("ViewMediator::"), Strings({"ViewMediator::setProxyCredentials(user,secret)"}));
  EXPECT_EQ(Calls("QEVWrapper::"), Strings({"QEVWrapper::setProxyCredentials(user,secret)"}));
  EXPECT_EQ(Calls("IngestWrapper::"), Strings({"IngestWrapper::setProxyCredentials(user,secret)"}));
  EXPECT_EQ(Calls("MessageGateway::send"), Strings({"MessageGateway::sendProxyData"}));
  // Once the credentials are handed out, CHECK_FOR_NETWORK moves on just as it does after a retry.
  EXPECT_EQ(manager_->getCurrentState(), CHECK_FOR_PLATFORM_COMPATIBILITY);
}

TEST_F(WorkflowManagerTest, NoEffectAndUnknownActionsAreOnlyCleared) {
  // 9 and -1 belong to no known action. They must be cleared too, or the same value would still be
  // pending at the next step. The braces turn the enumerator into an int32_t, as the list needs
  // elements of one type.
  for (int32_t action : {int32_t{UI_ACTION_NO_EFFECT}, 9, -1}) {
    manager_->setCurrentState(CHECK_FOR_NETWORK);
    manager_->setCurrentUIAction(action);
    EXPECT_TRUE(manager_->executeUIAction());
    EXPECT_EQ(manager_->getCurrentUIAction(), UI_ACTION_NONE);
    EXPECT_EQ(manager_->getCurrentState(), CHECK_FOR_NETWORK);
  }
  EXPECT_TRUE(Calls("ViewMediator::").empty());
}

TEST_F(WorkflowManagerTest, QuitAsksOnceThenQuitsWithTheUserQuitCode) {
  manager_->setCurrentState(SHOW_MAIN_SCREEN);
  manager_->setCurrentUIAction(UI_ACTION_QUIT_REQUESTED);
  // Quitting takes three calls here, each of which ends its step: this one puts up the
  // confirmation, the second turns the repeated request into UI_ACTION_QUIT, and the third carries
  // the quit out.
  EXPECT_FALSE(manager_->executeUIAction());
  WorkflowSharedState record = Record();
  EXPECT_EQ(record.uiAction, UI_ACTION_DIALOG_UP);
  // This flag makes the second request skip the question. Without it a repeated request would put
  // up the confirmation again.
  EXPECT_EQ(record.quitConfirmationShown, 1);
  EXPECT_EQ(record.quitStage, QUIT_STAGE_PROMPT_UP);
  ASSERT_EQ(PageMessages().size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the message's JSON argument open.
  EXPECT_EQ(PageMessages()[0].rfind("showQuitConfirmation({", 0), 0u) << PageMessages()[0];

  // Asked again while the confirmation is up: the next step quits.
  manager_->setCurrentUIAction(UI_ACTION_QUIT_REQUESTED);
  EXPECT_FALSE(manager_->executeUIAction());
  EXPECT_EQ(manager_->getCurrentUIAction(), UI_ACTION_QUIT);
  EXPECT_FALSE(manager_->executeUIAction());
  EXPECT_EQ(manager_->getCurrentState(), TERMINATE_ZEQ);
  // The user's quit ends the run with code 215.
  EXPECT_EQ(manager_->getExitCode(), kUserQuitExitCode);
  EXPECT_EQ(Record().quitStage, QUIT_STAGE_QUITTING);
  EXPECT_TRUE(record_->contains("ViewMediator::showQuittingScreen"));
  EXPECT_TRUE(record_->contains("QEVWrapper::sendQuitEvent"));
  EXPECT_TRUE(record_->contains("IngestWrapper::sendQuitEvent"));
}

// A quit request or a quit in one situation; each case starts from a fresh
// workflow with retry offered and no confirmation shown yet, and names only
// what differs from the defaults.
struct QuitCase {
  // The cases use designated initialisers, which C++ accepts only in declaration order, so a new
  // field has to go where the cases can name it in turn. Fields a case leaves out keep the
  // defaults below, which describe a quit from the main screen.
  const char* name;
  WorkflowStateId state = SHOW_MAIN_SCREEN;
  int retryFlag = 1;
  bool logCollectionRunning = false;
  int32_t exitCode = 0;
  UIAction action = UI_ACTION_QUIT;
  // What the step returns and leaves behind.
  bool continues = false;
  int32_t actionAfter = UI_ACTION_NONE;
  WorkflowStateId stateAfter = SHOW_MAIN_SCREEN;
  int32_t quitStageAfter = QUIT_STAGE_NONE;
  int32_t exitCodeAfter = 0;
  bool logCollectionAfter = false;
  Strings pageMessages = {"showQuittingScreen"};
  Strings installCalls = {};
};

// The test framework finds this by argument-dependent lookup and prints the case's name on a
// failure, instead of the bytes of the struct. It has to stay in QuitCase's namespace to be found.
void PrintTo(const QuitCase& c, std::ostream* os) {
  *os << c.name;
}

// Adds the case as a parameter to the common fixture. Each case runs as a test of its own with a
// new manager, so no flag or quit stage left by one can colour the next.
class WorkflowQuitTest : public coretest::WorkflowFixture,
                         public ::testing::WithParamInterface<QuitCase> {};

TEST_P(WorkflowQuitTest, QuitByStateAndFlags) {
  const QuitCase& c = GetParam();
  manager_->setCurrentState(c.state);
  manager_->setExitCode(c.exitCode);
  // The retry flag has no setter of its own, so it is changed through the locked access to the
  // shared record.
  manager_->modifySharedState([&](WorkflowSharedState& r) { r.retryFlag = c.retryFlag; });
  manager_->logCollectionRunning = c.logCollectionRunning;
  // Drops what the preparation recorded, so that the exact lists compared below hold just the
  // calls of the quit.
  Forget();
  manager_->setCurrentUIAction(c.action);
  EXPECT_EQ(manager_->executeUIAction(), c.continues);
  EXPECT_EQ(manager_->getCurrentUIAction(), c.actionAfter);
  EXPECT_EQ(manager_->getCurrentState(), c.stateAfter);
  EXPECT_EQ(Record().quitStage, c.quitStageAfter);
  EXPECT_EQ(manager_->getExitCode(), c.exitCodeAfter);
  EXPECT_EQ(manager_->logCollectionRunning.load(), c.logCollectionAfter);
  EXPECT_EQ(PageMessages(), c.pageMessages);
  EXPECT_EQ(Calls("ProductInstallManager::"), c.installCalls);
}

// The two installs differ in who ends the run. For the client the step continues, the state stays
// INSTALLING_TVD and the quit stage tells the install thread; for the product the manager sends
// action 2, moves to TERMINATE_ZEQ and replaces the earlier 206 with 215. The closing lambda turns
// each case's name into the test's name, so names must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Variants, WorkflowQuitTest,
    ::testing::Values(
        // Without retry (an error dialog without retry is up) quitting needs no confirmation.
        QuitCase{.name = "WithoutRetryNoConfirmation",
                 .retryFlag = 0,
                 .action = UI_ACTION_QUIT_REQUESTED,
                 .actionAfter = UI_ACTION_QUIT,
                 .pageMessages = {}},
        // During a log collection the log collection's own confirmation shows.
        QuitCase{.name = "DuringLogCollectionItsConfirmation",
                 .logCollectionRunning = true,
                 .action = UI_ACTION_QUIT_REQUESTED,
                 .actionAfter = UI_ACTION_DIALOG_UP,
                 .logCollectionAfter = true,
                 .pageMessages = {"showLCTQuitConfirm"}},
        // Quit while the log collection runs only ends the waiting.
        QuitCase{.name = "DuringLogCollectionEndsTheWaitingOnly",
                 .logCollectionRunning = true,
                 .continues = true},
        // Quit while the client installs: the install thread ends it; the code stays.
        QuitCase{.name = "WhileTheClientInstallsTheInstallEndsIt",
                 .state = INSTALLING_TVD,
                 .continues = true,
                 .stateAfter = INSTALLING_TVD,
                 .quitStageAfter = QUIT_STAGE_QUITTING},
        // Quit while the product installs cancels it; the run ends with the quit's code,
        // whatever error came before.
        QuitCase{.name = "WhileTheProductInstallsItIsCancelled",
                 .state = INSTALLING_PRODUCT,
                 .exitCode = 206,
                 .stateAfter = TERMINATE_ZEQ,
                 .quitStageAfter = QUIT_STAGE_QUITTING,
                 .exitCodeAfter = kUserQuitExitCode,
                 .installCalls = {"ProductInstallManager::productPerformAction(2)"}}),
    [](const ::testing::TestParamInfo<QuitCase>& info) { return std::string(info.param.name); });

TEST_F(WorkflowManagerTest, QuitAndCollectLogsAsksForTheCollection) {
  manager_->setLctErrorCode("P206");
  manager_->modifySharedState([](WorkflowSharedState& r) { r.quitConfirmationShown = 1; });
  manager_->setCurrentState(SHOW_MAIN_SCREEN);
  manager_->setCurrentUIAction(UI_ACTION_QUIT_AND_COLLECT_LOGS);
  EXPECT_FALSE(manager_->executeUIAction());
  // The flag is taken back because the confirmation has been answered.
  EXPECT_EQ(Record().quitConfirmationShown, 0);
  EXPECT_EQ(manager_->getCurrentState(), TERMINATE_ZEQ);
  // The collection is asked for with the code stored beforehand by setLctErrorCode, not with the
  // error code of the shared record, which this test leaves unset.
  EXPECT_EQ(Calls("MessageGateway::requestLct"),
            Strings({"MessageGateway::requestLctWorkflow(P206)"}));
}

TEST_F(WorkflowManagerTest, ContinueByState) {
  // Sets up the same starting point before each continue: an error on record, the confirmation
  // marked as shown and no quit stage. The stage must be reset because continuing from
  // PRODUCT_INSTALL_ERROR leaves one behind, which would spoil the last check.
  auto prepare = [this](WorkflowStateId state) {
    manager_->setCurrentState(state);
    manager_->setErrorCode("P206");
    manager_->setErrorDetail("detail");
    manager_->modifySharedState([](WorkflowSharedState& r) {
      r.quitConfirmationShown = 1;
      r.quitStage = QUIT_STAGE_NONE;
    });
    manager_->setCurrentUIAction(UI_ACTION_CONTINUE);
  };
  // Continuing from a sign-in page starts the sign-in over. It clears the code text but keeps the
  // error detail, unlike a retry, which clears both.
  for (WorkflowStateId state : {SHOWING_SIGNIN_SCREEN, SHOWING_TYPE3_SIGNIN_SCREEN}) {
    prepare(state);
    EXPECT_FALSE(manager_->executeUIAction());
    EXPECT_EQ(manager_->getCurrentState(), START_SIGNIN_WORKFLOW);
    EXPECT_EQ(Record().errorCodeText, "");
    EXPECT_EQ(Record().errorDetail, "detail");
    EXPECT_EQ(Record().quitConfirmationShown, 0);
  }
  prepare(INSTALLING_ASYNC_PRODUCT);
  EXPECT_TRUE(manager_->executeUIAction());
  prepare(PRODUCT_INSTALL_ERROR);
  // The state stays PRODUCT_INSTALL_ERROR; the user's choice is left in the quit stage instead.
  EXPECT_FALSE(manager_->executeUIAction());
  EXPECT_EQ(Record().quitStage, QUIT_STAGE_CONTINUE);
  EXPECT_EQ(manager_->getCurrentState(), PRODUCT_INSTALL_ERROR);
  // While a log collection runs nothing but the confirmation flag changes.
  manager_->logCollectionRunning = true;
  prepare(PRODUCT_INSTALL_ERROR);
  EXPECT_TRUE(manager_->executeUIAction());
  EXPECT_EQ(Record().errorCodeText, "P206");
  EXPECT_EQ(Record().quitStage, QUIT_STAGE_NONE);
}

TEST_F(WorkflowManagerTest, RecordsSentAndReceivedStayInStep) {
  // A percent alone is not sent.
  manager_->setTVDProgress(10);
  manager_->syncWorkflowState();
  EXPECT_TRUE(record_->packets().empty());

  // A received record is taken whole and not sent back.
  WorkflowSharedState peer;
  peer.state = INSTALLING_TVD;
  peer.exitCode = 206;
  peer.errorDetail = "from the child";
  peer.failedUrl = "https://x.test";
  peer.tvdInstallPercent = 55;
  peer.screenId = MAIN_SCREEN;
  EXPECT_TRUE(manager_->applyWorkflowState(peer.toBase64()));
  EXPECT_EQ(manager_->getCurrentState(), INSTALLING_TVD);
  EXPECT_TRUE(Record().sameForPeer(peer));
  // Taking a record must also update the copy that the next sync compares with. Otherwise two
  // processes would keep sending each other the record they had just received.
  manager_->syncWorkflowState();
  EXPECT_TRUE(record_->packets().empty());

  // A record of the wrong size is dropped.
  EXPECT_TRUE(manager_->applyWorkflowState(peer.toBase64().substr(0, 348)));
  EXPECT_TRUE(manager_->applyWorkflowState("AAAA"));
  EXPECT_EQ(manager_->getCurrentState(), INSTALLING_TVD);
  EXPECT_EQ(Record().errorDetail, "from the child");

  // A change goes out once.
  manager_->setCurrentScreen(LAUNCH_SCREEN);
  EXPECT_GT(context_->screenStartTime.load(), 0);
  // The first call sends the record and remembers it; the second finds no difference and stays
  // silent.
  manager_->syncWorkflowState();
  manager_->syncWorkflowState();
  ASSERT_EQ(record_->packets().size(), 1u);
  EXPECT_EQ(WorkflowSharedState::fromBase64(record_->packets()[0].second)->screenId, LAUNCH_SCREEN);

  // Progress: sent when it changed, taken whole when received.
  manager_->setProgressState({2, 4, 50});
  manager_->syncProgressState();
  manager_->syncProgressState();
  ASSERT_EQ(record_->packets().size(), 2u);
  EXPECT_EQ(record_->packets()[1].first, 8);
  // 16 Base64 characters are 4 groups and so at most 12 bytes, the room that three 32-bit numbers
  // take.
  EXPECT_EQ(record_->packets()[1].second.size(), 16u);
  EXPECT_TRUE(manager_->applyProgressState(ProgressSharedState{5, 9, 70}.toBase64()));
  EXPECT_TRUE(manager_->applyProgressState("AAAA"));
  EXPECT_EQ(manager_->progressState(), (ProgressSharedState{5, 9, 70}));
  manager_->syncProgressState();
  // Still two: progress received from the other process is not sent back either.
  EXPECT_EQ(record_->packets().size(), 2u);
}

// The elevated child takes from its parent only the moves its own table
// allows: the parent's states and the run's end from the parent's turn, the
// hand-over after the main screen once, and nothing out of the child's own
// turn but the end. Anything else is dropped whole, with a warning.
TEST_F(WorkflowManagerTest, TheChildTakesOnlyTheMovesItsTableAllows) {
  context_->isChild = true;
  context_->isAdmin = true;
  // `from` is where the child stands when the record arrives, `to` the state the record carries,
  // and `taken` whether the child accepts it.
  struct Case {
    WorkflowStateId from, to;
    bool taken;
  } cases[] = {
      {ACQUIRE_LOCKS, START_SIGNIN_WORKFLOW, true},
      {SHOWING_SIGNIN_SCREEN, SHOW_MAIN_SCREEN, true},
      {SHOW_MAIN_SCREEN, DOWNLOAD_TVD_APPLICATION_XML, true},
      {ACQUIRE_LOCKS, DOWNLOAD_TVD_APPLICATION_XML, true},
      {ACQUIRE_LOCKS, TERMINATE_ZEQ, true},
      {INSTALLING_TVD, FATAL_ERROR_STATE, true},
      {INSTALLING_TVD, INSTALLING_TVD, true},
      {POST_TVD_INSTALL_PARENT, LAUNCH_VDD, true},
      // The parent speaking out of turn.
      {ACQUIRE_LOCKS, POST_TVD_INSTALL_ADMIN, false},
      {SHOW_MAIN_SCREEN, INSTALL_TVD, false},
      {ACQUIRE_LOCKS, DOWNLOAD_AND_LOAD_QFX, false},
      {ACQUIRE_LOCKS, DOWNLOADING_QFX, false},
      {INSTALLING_TVD, POST_TVD_INSTALL_ADMIN, false},
      {DOWNLOADING_QFX, SHOW_MAIN_SCREEN, false},
      {POST_TVD_INSTALL_PARENT, DOWNLOAD_TVD_APPLICATION_XML, false},
      {TERMINATE_ZEQ, DOWNLOAD_TVD_APPLICATION_XML, false},
      {TERMINATE_ZEQ, SHOW_MAIN_SCREEN, false},
      {ACQUIRE_LOCKS, STATE_NONE, false},
      {ACQUIRE_LOCKS, 0x7f02, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(manager_->stateName(c.from) + " to " + std::to_string(c.to));
    // The log grows over the whole loop, so its length is noted here and the search below starts
    // there. A warning from an earlier case can then not be taken for this one's.
    const size_t logged = KepLog().size();
    manager_->setCurrentState(c.from);
    manager_->setExitCode(0);
    WorkflowSharedState peer;
    peer.state = c.to;
    // Any value other than the 0 set above would do. It shows that a refused move drops the rest
    // of the record too: the exit code stays 0, and becomes 77 only when the state is taken.
    peer.exitCode = 77;
    EXPECT_TRUE(manager_->applyWorkflowState(peer.toBase64()));
    EXPECT_EQ(manager_->getCurrentState(), c.taken ? c.to : c.from);
    EXPECT_EQ(manager_->getExitCode(), c.taken ? 77 : 0);
    // The warning gives a state without a name as its decimal number, so the id 0x7f02 is looked
    // for as 32514.
    const std::string target =
        manager_->stateName(c.to).empty() ? std::to_string(c.to) : manager_->stateName(c.to);
    // The warning has to appear exactly when the move is refused; one logged for an accepted move
    // fails here as well.
    EXPECT_EQ(KepLog().find("Dropped the other process's move from " + manager_->stateName(c.from) +
                                " to " + target,
                            logged) != std::string::npos,
              !c.taken);
  }
  // The parent itself takes every record of its child.
  context_->isChild = false;
  context_->isAdmin = false;
  manager_->setCurrentState(ACQUIRE_LOCKS);
  WorkflowSharedState child;
  child.state = POST_TVD_INSTALL_PARENT;
  EXPECT_TRUE(manager_->applyWorkflowState(child.toBase64()));
  EXPECT_EQ(manager_->getCurrentState(), POST_TVD_INSTALL_PARENT);
}

// The mediator's screen-setting senders record the screen in the shared record
// and stamp the context's screen time, through the real manager.
TEST_F(WorkflowManagerTest, ScreenSendersStampTheScreenAndItsTime) {
  struct Case {
    std::function<void(IViewMediator&)> send;
    int32_t screen;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](IViewMediator& m) { m.showWelcomeScreen(true, false); }, WELCOME_SCREEN,
       "showWelcomeScreen({\"showElevationInfo\":true,\"showSSOInfo\":false}\n)"},
      {[](IViewMediator& m) { m.showMainScreen(); }, MAIN_SCREEN, "showMainScreen"},
      {[](IViewMediator& m) { m.showLaunchingScreen(); }, LAUNCH_SCREEN, "showLaunchingScreen"},
  };
  for (const Case& c : cases) {
    Forget();
    // The screen and its time are reset so that values left by the previous case cannot satisfy
    // the checks.
    manager_->setCurrentScreen(NO_SCREEN);
    context_->screenStartTime = 0;
    // The stamp is in whole seconds, so it may equal the time before or after the call; both
    // bounds below therefore include equality.
    const int64_t before = static_cast<int64_t>(std::time(nullptr));
    c.send(*context_->getViewMediator());
    EXPECT_EQ(Record().screenId, c.screen);
    EXPECT_GE(context_->screenStartTime.load(), before);
    EXPECT_LE(context_->screenStartTime.load(), static_cast<int64_t>(std::time(nullptr)));
    EXPECT_EQ(PageMessages(), Strings({c.message}));
  }
}

TEST_F(WorkflowManagerTest, ThePageSeesTheInstallPercentOnlyWhenItGrows) {
  // Of these, 10 and 30 reach the page: the second 10 is no growth and 5 is a step back.
  for (int32_t percent : {10, 10, 5, 30})
    manager_->setTVDProgress(percent);
  // A record from the other process moves the mark too.
  WorkflowSharedState peer;
  // The received 60 raises the mark above the 30 shown last, so the following 50 stays hidden
  // although it is more than 30, and 61 is the next value shown.
  peer.tvdInstallPercent = 60;
  manager_->applyWorkflowState(peer.toBase64());
  manager_->setTVDProgress(50);
  manager_->setTVDProgress(61);
  EXPECT_EQ(PageMessages(),
            Strings({"updateTVDProgress(10)", "updateTVDProgress(30)", "updateTVDProgress(61)"}));
}

TEST_F(WorkflowManagerTest, StartingTwiceLeavesTheRunningThreadAlone) {
  // The test workflow starts at the welcome screen instead of ACQUIRE_LOCKS, so running the thread
  // here takes none of the machine-wide installation locks.
  context_->isTestWorkflow = true;
  manager_->setCurrentUIAction(UI_ACTION_DIALOG_UP);  // keeps the thread waiting
  ASSERT_TRUE(manager_->StartWorkflow());
  EXPECT_EQ(manager_->getCurrentState(), SHOW_WELCOME_SCREEN);
  // Moved by hand so that a restart would show: a second start that set the state again would put
  // it back to SHOW_WELCOME_SCREEN.
  manager_->setCurrentState(SHOWING_WELCOME_SCREEN);
  EXPECT_TRUE(manager_->StartWorkflow());
  EXPECT_EQ(manager_->getCurrentState(), SHOWING_WELCOME_SCREEN);
  // Must come before the wait, which joins a thread that loops until this flag is set.
  context_->terminate = true;
  EXPECT_EQ(manager_->waitForWorkflowThread(), 0);
  EXPECT_NE(KepLog().find("is already running"), std::string::npos);
}

TEST_F(WorkflowManagerTest, RelaunchArgumentsNameTheVolumeThisProcessAndADownloadedImage) {
  Strings arguments;
  // Without a mounted volume there is nothing to clean up: the call says false and leaves the list
  // empty.
  EXPECT_FALSE(manager_->getRelaunchArguments(arguments));
  EXPECT_TRUE(arguments.empty());

  context_->mountedVolumePath = "/media/Vandry";
  context_->dmgPath = "/home/u/Downloads/Vandry.dmg";
  const std::string pid = "--parentPID=" + std::to_string(getpid());
  // Source 0 is the downloaded image, the one the clean-up copy is told to delete. With 1 and 5
  // the path is set just the same, yet it must not appear among the arguments.
  for (int32_t source : {0, 1, 5}) {
    context_->installSource = source;
    arguments.clear();
    ASSERT_TRUE(manager_->getRelaunchArguments(arguments));
    Strings expected = {"--volumeName=/media/Vandry", pid};
    if (source == 0)
      expected.push_back("--deleteDmgPath=/home/u/Downloads/Vandry.dmg");
    EXPECT_EQ(arguments, expected) << source;
  }
}

TEST_F(WorkflowManagerTest, TheRelaunchedCopyIsAMarkedFolderUnderTheTemporaryFolder) {
  const std::string bundle = bundleFolder_ + "/" + kBundleName;
  const std::string marker = root_ / "relaunched";
  // A shell script takes the place of the installer's executable and writes down the arguments it
  // was started with. It writes to a ".part" file and renames it, so the loop waiting for the
  // marker cannot find it half written.
  testsupport::WriteFile(bundle + "/Contents/MacOS/vandry-installer",
                         "#!/bin/sh\necho \"$@\" > '" + marker + ".part'\nmv '" + marker +
                             ".part' '" + marker + "'\n");
  ASSERT_EQ(chmod((bundle + "/Contents/MacOS/vandry-installer").c_str(), 0755), 0);
  // The window's library, which a windowed run of the copy would load.
  testsupport::WriteFile(bundle + "/Contents/Frameworks/libvandry-window.so", "library");
  context_->mountedVolumePath = "/media/Vandry";
  context_->installSource = 1;

  manager_->relaunchFromTempLocation();
  // The copy is started without being waited for, so its marker is polled for, up to 500 times 10
  // ms, about 5 s.
  for (int i = 0; i < 500 && !testsupport::Inspect(marker).exists; ++i)
    usleep(10000);
  ASSERT_TRUE(testsupport::Inspect(marker).exists);
  EXPECT_EQ(testsupport::ReadFile(marker),
            "--volumeName=/media/Vandry --parentPID=" + std::to_string(getpid()) + "\n");

  // One new folder under ROOT/tmp, named by a UUID, marked and holding the bundle.
  std::vector<std::string> copies;
  for (const auto& entry : std::filesystem::directory_iterator(root_ / "tmp")) {
    // A UUID in text form has 36 characters, 32 hexadecimal digits and 4 hyphens, which tells the
    // copy's folder from other entries in the temporary folder.
    if (entry.path().filename().string().size() == 36)
      copies.push_back(entry.path().string());
  }
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(isMarkedTemporaryCopyFolder(copies[0], kBundleName));
  EXPECT_TRUE(testsupport::Inspect(copies[0] + "/" + kBundleName + "/Contents/Info.plist").exists);
  EXPECT_EQ(testsupport::ReadFile(copies[0] + "/" + kBundleName +
                                  "/Contents/Frameworks/libvandry-window.so"),
            "library");
}

}  // namespace
