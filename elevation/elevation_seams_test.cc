// The hand-off classes reach the core only through its interface: these tests
// link the library and the recording fakes, never the core.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/application_context.h"
#include "api/testing/fake_application_context.h"

namespace {

using Strings = std::vector<std::string>;

// What the hand-off asks of the workflow and the window reaches them through
// the context's pointers, and the fakes keep what a test needs to see.
TEST(ElevationSeamsTest, TheWorkflowAndTheWindowAreReachedThroughTheContext) {
  auto record = std::make_shared<coretest::CallRecord>();
  coretest::FakeApplicationContext context(record);
  IApplicationContext* run = IApplicationContext::getInstance();
  IWorkflowManager* workflow = run->getWorkflowManager();

  workflow->setCurrentState(INSTALLING_PRODUCT);
  workflow->setErrorDetail("OtherProcessInactive-commBridgeIPCFailed");
  workflow->handleError(1, false);
  workflow->handleTDSConnectionError("registerAck-waitThread-failed");
  workflow->launchAgentPending.store(true);
  workflow->setLctErrorCode("P206");
  run->getViewMediatorUIMac()->setCloseButtonEnabled(run->getViewMediatorUIMac()->getMainWindow(),
                                                     true);

  const WorkflowSharedState shared = workflow->sharedState();
  EXPECT_EQ(shared.state, INSTALLING_PRODUCT);
  EXPECT_EQ(shared.errorDetail, "OtherProcessInactive-commBridgeIPCFailed");
  EXPECT_EQ(shared.exitCode, 1);
  EXPECT_EQ(shared.retryFlag, 0);
  EXPECT_EQ(workflow->getLctErrorCode(), "P206");
  EXPECT_TRUE(run->getWorkflowManager()->launchAgentPending.load());
  EXPECT_EQ(workflow->installHelperBridge.load(), nullptr);
  EXPECT_EQ(record->callsStartingWith("WorkflowManager::handle"),
            Strings({"WorkflowManager::handleError(1,0)",
                     "WorkflowManager::handleTDSConnectionError(registerAck-waitThread-failed)"}));
  EXPECT_TRUE(record->contains("ViewMediatorUIMac::setCloseButtonEnabled(main,1)"));

  // A record from the other process becomes the live record.
  WorkflowSharedState received;
  received.state = POST_PRODUCT_INSTALL;
  received.errorCodeText = "C42";
  EXPECT_TRUE(workflow->applyWorkflowState(received.toBase64()));
  EXPECT_EQ(workflow->getCurrentState(), POST_PRODUCT_INSTALL);
  EXPECT_EQ(workflow->sharedState().errorCodeText, "C42");
}

TEST(ElevationSeamsTest, TheContextIsInstalledOnlyWhileItLives) {
  {
    coretest::FakeApplicationContext context;
    EXPECT_EQ(IApplicationContext::getInstance(), &context);
  }
  EXPECT_EQ(IApplicationContext::getInstance(), nullptr);
}

}  // namespace
