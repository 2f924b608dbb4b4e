/*
 * Runs the manager's lock steps against real system-level mutexes and semaphores, with the test
 * itself holding the locks that another installer would hold. Most tests set up that competition,
 * call the manager directly or through its state machine, and then compare the lock state, the
 * shared record, the log and independent probes of the same lock ids. The probes matter because
 * the manager's own state does not show whether a lock was really given back. Ids are
 * machine-wide, so whatever a test takes has to be gone before the next acquisition that expects
 * it free.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/testing/workflow_fixture.h"
#include "core/workflow_manager.h"
#include "nelvoutils/system_level_mutex.h"
#include "nelvoutils/system_level_semaphore.h"
#include "platform/timing.h"

namespace {

using NelvoUtils::IsSystemLevelMutexLocked;
using NelvoUtils::SystemLevelMutex;

// Another process's hold on a semaphore of `units` units.
struct HeldSemaphore {
  // The unit count matches the manager's for the same id: 1 for ZEQ and the installation lock, 255
  // for the KOZ probe.
  HeldSemaphore(int id, int units)
      : semaphore(id, units, SystemLevelSemaphore::kInTemporaryFolder, "") {
    // A constructor cannot use ASSERT_TRUE, which returns from the function, so a failed take is
    // recorded and the test runs on without the hold.
    EXPECT_TRUE(semaphore.tryAcquire());
  }
  // There is no explicit release: the tests count on the unit going back when this member is
  // destroyed.
  SystemLevelSemaphore semaphore;
};

// Probes with one unit, so it suits the ZEQ and installation locks but not KOZ, which is probed
// with 255.
bool Held(int id) {
  return IsSystemLevelSemaphoreHeld(id, 1, SystemLevelSemaphore::kInTemporaryFolder, "");
}

// The search resumes one character after each hit, so overlapping matches count: "aa" in "aaa"
// gives 2.
size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++count;
  return count;
}

// The locks key on the test's own "/tmp" (the fixture's machine-wide prefix);
// the fixture removes their sets.
class InstallationLocksTest : public coretest::WorkflowFixture {};

TEST_F(InstallationLocksTest, AFreeMachineGivesBothLocksAndReleaseGivesThemBack) {
  ASSERT_TRUE(manager_->acquireInstallerLocks());
  EXPECT_EQ(manager_->getLockState(), LOCK_STATE_ACQUIRED);
  EXPECT_TRUE(IsSystemLevelMutexLocked(InstallationLockId::kBootstrapper));
  EXPECT_TRUE(Held(InstallationLockId::kZeq));
  // No installation lock was taken here, so passing false finds a null pointer for it and skips
  // that part.
  EXPECT_TRUE(manager_->releaseLocks(false));
  EXPECT_EQ(manager_->getLockState(), LOCK_STATE_RELEASED);
  EXPECT_FALSE(IsSystemLevelMutexLocked(InstallationLockId::kBootstrapper));
  EXPECT_FALSE(Held(InstallationLockId::kZeq));
  EXPECT_NE(KepLog().find("Bootstrapper Lock acquired"), std::string::npos);
  EXPECT_NE(KepLog().find("ZEQ Lock acquired"), std::string::npos);
}

TEST_F(InstallationLocksTest, ABusyBootstrapperLockIsTriedFourTimesThenEightAfterRetry) {
  SystemLevelMutex other(InstallationLockId::kBootstrapper);
  ASSERT_TRUE(other.lock());
  manager_->setCurrentState(ACQUIRE_LOCKS);
  manager_->runCurrentState();
  EXPECT_EQ(manager_->getLockState(), LOCK_STATE_BOOTSTRAPPER_BUSY);
  EXPECT_EQ(manager_->getCurrentUIAction(), UI_ACTION_DIALOG_UP);  // handed to the running one
  EXPECT_EQ(Count(KepLog(), "Failed to acquire Bootstrapper Lock"), 4u);
  EXPECT_TRUE(PageMessages().empty());  // no error dialog of its own

  // The user's retry: the longer schedule.
  manager_->setCurrentUIAction(UI_ACTION_RETRY);
  manager_->runCurrentState();
  EXPECT_FALSE(manager_->isFirstLockAttempt());
  EXPECT_EQ(PageMessages(), std::vector<std::string>{"showResumeScreen"});
  // The log accumulates over both runs: 4 failures from the first schedule plus 8 from the retry.
  EXPECT_EQ(Count(KepLog(), "Failed to acquire Bootstrapper Lock"), 12u);
  EXPECT_EQ(manager_->getLockState(), LOCK_STATE_BOOTSTRAPPER_BUSY);

  // Freed meanwhile: the next retry takes it and moves on.
  other.unlock();
  manager_->setCurrentUIAction(UI_ACTION_RETRY);
  manager_->runCurrentState();
  EXPECT_EQ(manager_->getCurrentState(), CHECK_GENERAL_SYSTEM_REQUIREMENTS);
  EXPECT_EQ(Record().screenId, SPINNER_BEFORE_WELCOME_SCREEN);
}

// At this scale the nominal 900 ms and 7000 ms of waiting cost about 0.8 s of real time.
TEST_F(InstallationLocksTest, TheBootstrapperScheduleTakesItsNominalTime) {
  // At a tenth of real time the waits outweigh what a loaded machine adds to each call (at
  // the fixture's hundredth, 70 ms of delay already read as 7 nominal seconds).
  platform::Timing::SetScaleForTesting(0.1);
  SystemLevelMutex other(InstallationLockId::kBootstrapper);
  ASSERT_TRUE(other.lock());
  auto timed = [this] {
    const int64_t start = platform::Timing::NowMs();
    EXPECT_FALSE(manager_->waitForBootstrapperLock());
    return platform::Timing::NowMs() - start;
  };
  // 3 waits of 300 ms, then 7 of 1 s, on the nominal clock.
  const int64_t first = timed();
  // Only lower bounds are checked, since load can lengthen a wait but not shorten it.
  EXPECT_GE(first, 900);
  manager_->setCurrentState(ACQUIRE_LOCKS);
  // Plays the user's retry: it ends the first attempt, so the next call uses the longer schedule.
  manager_->continueAfterAction();
  const int64_t second = timed();
  EXPECT_GE(second, 7000);
  EXPECT_GT(second, first);
}

TEST_F(InstallationLocksTest, OtherInstallersStopTheRunWithTheirErrors) {
  // The first six flags set the scene, the rest is the expected outcome.
  struct Case {
    bool zeq, plov, tx, koz, silent, rvk;
    bool acquired;
    int32_t lockState;
    std::string display, detail;
    int32_t retry;
  };
  // The rows also fix precedence. With PLOV and TX both held the state is TX but the detail names
  // both, PLOV first; PLOV hides KOZ; rvk mode ignores TX; a silent run ignores a held ZEQ lock.
  const Case cases[] = {
      {true, false, false, false, false, false, false, LOCK_STATE_ZEQ_LOCK_FAILED, "P81",
       "ZEQLockAcquireFailed", 0},
      {true, false, false, false, true, false, true, LOCK_STATE_ACQUIRED, "", "", 1},
      {false, true, false, false, false, false, false, LOCK_STATE_PLOV_RUNNING, "P81",
       "DepWorkflowPLOV", 0},
      {false, false, true, false, false, false, false, LOCK_STATE_TX_RUNNING, "P81",
       "DepWorkflowTX", 0},
      {false, true, true, false, false, false, false, LOCK_STATE_TX_RUNNING, "P81",
       "DepWorkflowPLOVTX", 0},
      {false, false, true, false, false, true, true, LOCK_STATE_ACQUIRED, "", "", 1},
      {false, false, false, true, false, false, false, LOCK_STATE_KOZ_RUNNING, "P82", "", 1},
      {false, true, false, true, false, false, false, LOCK_STATE_PLOV_RUNNING, "P81",
       "DepWorkflowPLOV", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "zeq " << c.zeq << " plov " << c.plov << " tx " << c.tx
                                    << " koz " << c.koz << " silent " << c.silent);
    // Declared inside the loop so that a case's holds end with its iteration and the next case
    // starts free.
    std::optional<HeldSemaphore> zeq, koz;
    std::optional<SystemLevelMutex> plov, tx;
    if (c.zeq)
      zeq.emplace(InstallationLockId::kZeq, 1);
    if (c.koz)
      koz.emplace(InstallationLockId::kKoz, 255);
    if (c.plov) {
      plov.emplace(InstallationLockId::kPlov);
      ASSERT_TRUE(plov->lock());
    }
    if (c.tx) {
      tx.emplace(InstallationLockId::kTx);
      ASSERT_TRUE(tx->lock());
    }
    context_->isSilent = c.silent;
    context_->isRvkMode = c.rvk;
    // Wipes what the previous case left; the retry flag starts at 1, so a 0 afterwards shows that
    // the error was raised as not retryable.
    manager_->clearError();
    manager_->modifySharedState([](WorkflowSharedState& r) { r.retryFlag = 1; });
    manager_->setCurrentUIAction(UI_ACTION_NONE);

    EXPECT_EQ(manager_->acquireInstallerLocks(), c.acquired);
    EXPECT_EQ(manager_->getLockState(), c.lockState);
    const WorkflowSharedState record = Record();
    EXPECT_EQ(record.errorCodeText, c.display);
    EXPECT_EQ(record.errorDetail, c.detail);
    EXPECT_EQ(record.retryFlag, c.retry);
    // A failure gives back what was taken; a silent run never takes the ZEQ lock.
    EXPECT_EQ(IsSystemLevelMutexLocked(InstallationLockId::kBootstrapper), c.acquired);
    // When the test itself holds ZEQ the probe is true whatever the manager did, so it would prove
    // nothing.
    if (!c.zeq) {
      EXPECT_EQ(Held(InstallationLockId::kZeq), c.acquired && !c.silent);
    }
    manager_->releaseLocks(false);
  }
}

TEST_F(InstallationLocksTest, TheInstallationLockOutlivesTheBootstrapperLock) {
  ASSERT_TRUE(manager_->acquireInstallerLocks());
  manager_->releaseLocks(true);
  EXPECT_TRUE(manager_->acquireTVDInstallationLock());
  // A second bootstrapper can start while the client's installation is held.
  SystemLevelMutex second(InstallationLockId::kBootstrapper);
  EXPECT_TRUE(second.lock());
  second.unlock();
  EXPECT_TRUE(Held(InstallationLockId::kTvdInstallation));
  // The bootstrapper and ZEQ pointers are already null, so this call only has to leave the
  // installation lock alone.
  manager_->releaseLocks(true);
  EXPECT_TRUE(Held(InstallationLockId::kTvdInstallation));
  manager_->releaseLocks(false);
  EXPECT_FALSE(Held(InstallationLockId::kTvdInstallation));
  {
    // Someone else's installation lock: refused.
    HeldSemaphore busy(InstallationLockId::kTvdInstallation, 1);
    EXPECT_FALSE(manager_->acquireTVDInstallationLock());
    EXPECT_NE(KepLog().find("Failed to Acquire tvd installation lock."), std::string::npos);
  }
  manager_->releaseLocks(false);
  EXPECT_FALSE(Held(InstallationLockId::kTvdInstallation));
}

TEST_F(InstallationLocksTest, ASilentRunEndsThroughTheTerminateHandlerWithItsExitCode) {
  SystemLevelMutex plov(InstallationLockId::kPlov);
  ASSERT_TRUE(plov.lock());
  context_->isSilent = true;
  context_->isAdmin = true;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(manager_->StartWorkflow());
  // Joins the run before the captured output is read; 81 is the number in the "P81" that the table
  // above expects for the same PLOV conflict.
  EXPECT_EQ(manager_->waitForWorkflowThread(), 81);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Installation failed with error code: 81\n");
  EXPECT_TRUE(context_->terminate.load());
  EXPECT_EQ(manager_->getCurrentState(), TERMINATE_ZEQ);
  // The failure path in acquireInstallerLocks leaves PLOV_RUNNING as the state, so RELEASED shows
  // that releaseLocks ran as well.
  EXPECT_EQ(manager_->getLockState(), LOCK_STATE_RELEASED);
  EXPECT_FALSE(IsSystemLevelMutexLocked(InstallationLockId::kBootstrapper));
  EXPECT_NE(KepLog().find("Performing operations for state: TERMINATE_ZEQ"), std::string::npos);
}

TEST_F(InstallationLocksTest, TheParentWaitsForALogCollectionBeforeTerminating) {
  manager_->setCurrentState(TERMINATE_ZEQ);
  manager_->logCollectionRunning = true;
  // This pass returns without terminating and the state stays TERMINATE_ZEQ, which is why the
  // second run below needs no new setCurrentState.
  manager_->runCurrentState();
  EXPECT_FALSE(context_->terminate.load());
  context_->isChild = true;  // the child does not wait
  context_->isAdmin = true;
  manager_->runCurrentState();
  EXPECT_TRUE(context_->terminate.load());
}

}  // namespace
