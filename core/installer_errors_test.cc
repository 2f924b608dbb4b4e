/*
 * Checks how error codes become dialogs: handleError picks the texts, fixes and display code, and
 * the outcome is read from three places. PageMessages gives what the page was asked to show,
 * Record the state shared with the other process, and Calls the fakes' recorded calls. Most tests
 * raise an error on manager_ and then compare these, calling Forget between steps so that earlier
 * messages do not count. The rest cover the cases where no ordinary dialog may appear: silent
 * runs, a finished quit, a running log collection, the proxy prompt and the first sign-in
 * failures.
 */
#include "api/records/installer_errors.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/neighbours.h"
#include "core/testing/workflow_fixture.h"
#include "installer_helpers/kep_utils.h"
#include "platform/machine_names.h"
#include "testbed/support/bundle_texts.h"
#include "testbed/support/test_support.h"

namespace {

using Strings = std::vector<std::string>;
// The generic title; rows in the table with an empty title expect the title slot of the message to
// be empty, not this text.
const std::string G = "vdq.error.info.generic.title";

class InstallerErrorsTest : public coretest::WorkflowFixture {};

// Every code's dialog as the page is asked to show it, with the display code
// the record keeps.
TEST_F(InstallerErrorsTest, EveryCodeShowsItsKeyTitleFixesAndDisplayCode) {
  struct Case {
    int32_t code;
    std::string key, title;
    Strings fixes;
    std::string display;  // the record's error-code text
  };
  // Rows are grouped by key rather than sorted by code, so codes that share a dialog stand
  // together. Code 21 is the one row whose display code is empty.
  const std::vector<Case> cases = {
      {1, "vdq.error.init.generic", G, {}, "P1"},
      {4, "vdq.error.download.failedWJD", "", {}, "P4"},
      {72, "vdq.error.download.failedWJD", "", {}, "P72"},
      {73, "vdq.error.download.failedWJD", "", {}, "P73"},
      {21, "vdq.error.init.compatibility.generic", "", {}, ""},
      {22, "vdq.error.init.caseSensitiveVolume", "", {}, "P22"},
      {23, "vdq.error.install.lowDiskSpace", "", {}, "P23"},
      {24, "vdq.error.install.adminPrivilege", "", {}, "P24"},
      {25,
       "vdq.error.install.invalidArchitecture.mac",
       "vdq.error.product.noProgress.title",
       {},
       "P25"},
      {41, "vdq.error.install.fileAccess", "", {}, "P41"},
      {47, "vdq.error.install.fileAccess", "", {}, "P47"},
      {42, "vdq.error.install.fileExtraction", G, {"disableAntivirus", "quitAndRestart"}, "P42"},
      {45, "vdq.error.install.fileExtraction", G, {"disableAntivirus", "quitAndRestart"}, "P45"},
      {46, "vdq.error.install.fileExtraction", G, {"disableAntivirus", "quitAndRestart"}, "P46"},
      {48, "vdq.error.install.fileExtraction", G, {"disableAntivirus", "quitAndRestart"}, "P48"},
      {49, "vdq.error.install.fileExtraction", G, {"disableAntivirus", "quitAndRestart"}, "P49"},
      {43, "vdq.error.install.fileCopy", "", {}, "P43"},
      {44, "vdq.error.install.fileCreate", "", {}, "P44"},
      {50, "vdq.error.install.fileBackup", G, {}, "P50"},
      {61, "vdq.error.install.fileBackup", G, {}, "P61"},
      {64, "vdq.error.install.fileBackup", G, {}, "P64"},
      {71, "vdq.error.init.networkPath", "", {}, "P71"},
      {81,
       "vdq.error.init.anotherInstallerRunning",
       "vdq.error.anotherInstallerRunning.title",
       {"mac.openActivityMonitor", "restartMachine"},
       "P81"},
      {82, "vdq.error.install.kozRunning", "", {}, "P82"},
      {83, "vdq.error.install.kozRunning", "", {}, "P83"},
      {84, "vdq.error.install.notifierRunning", "", {}, "P84"},
      {85, "vdq.error.install.notifierRunning", "", {}, "P85"},
      {86, "vdq.error.install.vddRunning", "", {}, "P86"},
      {87,
       "vdq.error.init.anotherMSIRunning",
       "vdq.error.init.anotherMSIRunning.title",
       {"mac.openActivityMonitor", "restartMachine"},
       "P87"},
      {88, "vdq.error.install.browserPluginLoaded", "", {}, "P88"},
      {201, "vdq.error.install.downloadStatus", G, {}, "P201"},
      {202, "vdq.error.download.extraction", "", {}, "P202"},
      {203, "vdq.error.download.failedWJD", "", {}, "P203"},
      {214, "vdq.error.download.failedWJD", "", {}, "P214"},
      {204, "vdq.error.download.fileAccess", "", {}, "P204"},
      {205, "vdq.error.download.validation", "", {}, "P205"},
      {206,
       "vdq.error.generic.serverUnreachable",
       "vdq.error.generic.serverUnreachable.title",
       {"checkFirewall", "disableAntivirus"},
       "P206"},
      {207, "vdq.error.download.serverUnresponsive", "", {}, "P207"},
      {208, "vdq.error.download.lowDiskSpace", "", {}, "P208"},
      {209, "vdq.error.download.permision", "", {}, "P209"},
      {210, "vdq.error.download.generic", "", {}, "P210"},
      {211, "vdq.error.download.generic", "", {}, "P211"},
      {213, "vdq.error.download.generic", "", {}, "P213"},
      {212, "vdq.error.download.proxy", "", {}, "P212"},  // without retry
      {26, "vdq.error.generic", "", {}, "P26"},
      {60, "vdq.error.generic", "", {}, "P60"},
      {89, "vdq.error.generic", "", {}, "P89"},
      {150, "vdq.error.generic", "", {}, "P150"},
      {215, "vdq.error.generic", "", {}, "P215"},
  };
  for (const Case& c : cases) {
    for (bool retry : {false, true}) {
      // With retry, code 212 opens the credentials prompt instead of an error dialog;
      // ProxyErrorWithRetryOnlyPromptsForCredentials covers that path.
      if (c.code == 212 && retry)
        continue;
      Forget();
      // Each round starts from a cleared error, so the display code and retry flag read below come
      // from this call and not from the row before.
      manager_->clearError();
      manager_->handleError(c.code, retry);
      // The page receives the fixes as one argument joined by bars: disableAntivirus and
      // quitAndRestart become "disableAntivirus|quitAndRestart", and no fixes leave the slot
      // empty.
      std::string fixes;
      for (const std::string& fix : c.fixes)
        fixes += (fixes.empty() ? "" : "|") + fix;
      // Code 21 is shown without a number, matching its empty display code; the other rows show
      // their plain decimal code.
      const std::string codeText = c.code == 21 ? "" : std::to_string(c.code);
      // The whole list is compared, so a second message would fail too. Code 42 with retry gives
      // showErrorAlert(vdq.error.install.fileExtraction,retry,42,,vdq.error.info.generic.title,,false,disableAntivirus|quitAndRestart,).
      EXPECT_EQ(PageMessages(),
                Strings({"showErrorAlert(" + c.key + "," + (retry ? "retry" : "quitInstallation") +
                         "," + codeText + ",," + c.title + ",,false," + fixes + ",)"}))
          << c.code;
      const WorkflowSharedState record = Record();
      EXPECT_EQ(record.errorCodeText, c.display) << c.code;
      // Once the dialog is up the record's numeric code reads 0.
      EXPECT_EQ(record.exitCode, 0) << c.code;
      EXPECT_EQ(record.retryFlag, retry ? 1 : 0) << c.code;
      EXPECT_EQ(record.uiAction, UI_ACTION_DIALOG_UP) << c.code;
    }
  }
  // Each dialog is sent to the other process.
  EXPECT_FALSE(record_->packets().empty());
}

// Whatever a code and the facts around it make of the dialog, each text it
// names is in every language the page ships: the page would show the key.
TEST(InstallerErrorTextsTest, EveryDialogACodeBecomesHasItsTextsInEveryLanguage) {
  // Entry 0 keeps the defaults. The others change one circumstance each, except the last, which
  // combines an unusable temporary folder with network state 3 to cover the case where both could
  // claim the dialog.
  std::vector<ErrorFacts> facts(6);
  facts[1].tmpAccessible = false;
  facts[2].networkState = 3;
  facts[3].esdDesktopClient = true;
  facts[3].esdVersion = "26.0";
  facts[4].networkState = 2;
  facts[5].tmpAccessible = false;
  facts[5].networkState = 3;
  // The range takes in a negative code, zero and numbers absent from the table above, so fallback
  // dialogs are checked as well: 1002 codes with 6 sets of facts make 6012 dialogs.
  for (int32_t code = -1; code <= 1000; ++code) {
    for (const ErrorFacts& around : facts) {
      const ErrorDialog dialog = DescribeError(code, around);
      EXPECT_EQ(testbed::DialogTextsMissing(dialog.messageKey, dialog.titleKey, dialog.fixes),
                Strings{})
          << code;
    }
  }
}

// The letter stands before the number in a display code, as in P206, C714 and K702 in the other
// tests. Kinds just outside 1 to 3 give no letter.
TEST(ErrorKindTest, DisplayLettersByKind) {
  EXPECT_EQ(ErrorKindLetter(1), "P");
  EXPECT_EQ(ErrorKindLetter(2), "C");
  EXPECT_EQ(ErrorKindLetter(3), "K");
  EXPECT_EQ(ErrorKindLetter(0), "");
  EXPECT_EQ(ErrorKindLetter(4), "");
}

TEST_F(InstallerErrorsTest, AnUnusableTemporaryFolderShowsK702WithItsPermissions) {
  record_->tmpAccessible = false;
  // Both codes lead to the temporary-folder check. Passing retry for 1 and not for 81 shows that
  // the replacement dialog keeps the caller's choice of button while the code shown becomes 702.
  for (int32_t code : {1, 81}) {
    Forget();
    manager_->handleError(code, code == 1);
    EXPECT_EQ(PageMessages(), Strings({"showErrorAlert(vdq.error.install.fileExtraction," +
                                       std::string(code == 1 ? "retry" : "quitInstallation") +
                                       ",702,," + G + ",,false,runDiskUtility|restartMachine,)"}));
    EXPECT_EQ(Record().errorCodeText, "K702");
    // The modes are printed in decimal: 511 is octal 0777 and 493 is octal 0755.
    EXPECT_EQ(Record().errorDetail, "privateTmp:511||tmp:493");
  }
  // Other codes never ask.
  Forget();
  // The folder is still marked unusable here, so keeping P82 shows that the check depends on the
  // code raised.
  manager_->handleError(82, true);
  EXPECT_EQ(Record().errorCodeText, "P82");
}

// The real checks read the test's temporary folder (the machine-wide prefix's):
// a mode of 0777 and a folder that cannot be made in it.
class RealTemporaryFolderChecksTest : public InstallerErrorsTest {
 protected:
  // Only the three temporary-folder checks become the real ones; the other neighbours stay as the
  // fixture set them, so dialogs and packets are still recorded.
  void AdjustNeighbours(Neighbours& neighbours) override {
    const Neighbours real = DefaultNeighbours();
    neighbours.isTmpAccessible = real.isTmpAccessible;
    neighbours.getTmpDirectoryPermission = real.getTmpDirectoryPermission;
    neighbours.getPrivateTmpDirectoryPermission = real.getPrivateTmpDirectoryPermission;
  }
  void TearDown() override {
    // The folder name is set through a static function and so belongs to no fixture object. It is
    // reset here so that "taken" does not carry over into later tests in the same process.
    KEPUtils::SetTmpCheckFolderNameForTesting("");
    InstallerErrorsTest::TearDown();
  }
};

TEST_F(RealTemporaryFolderChecksTest, AnUnusableTemporaryFolderShowsK702WithWhatWasRead) {
  const std::string temporary = platform::MachineWideName("/tmp");
  // The check tries to make a folder of this name. The plain file written next occupies the name,
  // so making the folder fails whatever rights the test runs with.
  KEPUtils::SetTmpCheckFolderNameForTesting("taken");
  testsupport::WriteFile(temporary + "/taken", "");
  // An explicit chmod sets the exact mode, since the process's umask does not apply to it. The
  // assertion stops the test early because the expected detail depends on this mode.
  ASSERT_EQ(chmod(temporary.c_str(), 0777), 0);
  manager_->handleError(81, false);
  EXPECT_EQ(Record().errorCodeText, "K702");
  // Both readings come from the one folder changed above, so both give 511, which is 7*64 + 7*8 +
  // 7.
  EXPECT_EQ(Record().errorDetail, "privateTmp:511||tmp:511");

  // With the standard mode the folder counts as usable: the usual dialog.
  Forget();
  manager_->clearError();
  // Adds the sticky bit to 0777. The file "taken" is still in place, so the change of mode alone
  // brings back the usual dialog.
  ASSERT_EQ(chmod(temporary.c_str(), 01777), 0);
  manager_->handleError(81, false);
  EXPECT_EQ(Record().errorCodeText, "P81");
}

TEST_F(InstallerErrorsTest, NetworkUnavailableAndEsdIncompatibility) {
  // This state turns 206 from the serverUnreachable dialog of the table into networkUnavailable,
  // with checkNetwork as its only fix.
  record_->networkState = 3;
  manager_->handleError(206, true);
  EXPECT_EQ(PageMessages(),
            Strings({"showErrorAlert(vdq.error.generic.networkUnavailable,retry,206,,"
                     "vdq.error.generic.networkUnavailable.title,,false,checkNetwork,)"}));
  std::string key;
  Strings fixes;
  // Fills both arguments with the same key and fix that the dialog used, so the two ways of asking
  // must stay in step.
  manager_->getNetworkErrorKey(key, fixes);
  EXPECT_EQ(key, "vdq.error.generic.networkUnavailable");
  EXPECT_EQ(fixes, Strings({"checkNetwork"}));
  // The events describe the error by what its dialog says.
  EXPECT_EQ(manager_->snapshot().errorDescription, "vdq.error.generic.networkUnavailable");

  Forget();
  WriteConfig("SVDC");
  // The configuration, install source and version set here together turn code 21 from the generic
  // compatibility dialog into the esd one.
  context_->config.initFromXml("<config><sapCode>SVDC</sapCode></config>");
  context_->installSource = 1;
  context_->tvdVersion = "6.1.0";
  manager_->handleError(21, false);
  // The number slot stays blank as usual for 21, and the version 6.1.0 lands in the slot after it.
  EXPECT_EQ(PageMessages(),
            Strings({"showErrorAlert(vdq.error.init.compatibility.esd,quitInstallation,,6.1.0,,,"
                     "false,,)"}));
}

TEST_F(InstallerErrorsTest, ProxyErrorWithRetryOnlyPromptsForCredentials) {
  manager_->handleError(212, true);
  EXPECT_EQ(PageMessages(), Strings({"showProxyAlert"}));
  EXPECT_EQ(Calls("QEVWrapper::sendProxyModeEvent").size(), 1u);
  // A prompt is tracked by quitStage, and the record keeps 212 as its numeric code, whereas an
  // ordinary dialog leaves that code at 0.
  EXPECT_EQ(Record().quitStage, QUIT_STAGE_PROMPT_UP);
  EXPECT_EQ(Record().exitCode, 212);
  EXPECT_EQ(Calls("MessageGateway::sendPacket"), Strings({"MessageGateway::sendPacket(6)"}));
}

TEST_F(InstallerErrorsTest, SilentRunsPrintTheCodeAndEnd) {
  context_->isSilent = true;
  manager_->setCurrentState(CHECK_FOR_NETWORK);
  // Capturing has to start before the error is raised, because the line is printed during
  // handleError.
  testing::internal::CaptureStdout();
  manager_->handleError(206, true);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Installation failed with error code: 206\n");
  EXPECT_EQ(manager_->getCurrentState(), TERMINATE_ZEQ);
  EXPECT_EQ(manager_->getExitCode(), 206);
  EXPECT_TRUE(Calls("ViewMediator::").empty());
  // No dialog either.
  manager_->showConfirmationAlert("k", "t", "1", 1, "", 2);
  manager_->showErrorAlert("k", 1, "1", "", "", "", false, {}, 1, "");
  EXPECT_TRUE(Calls("ViewMediator::").empty());
}

// Once the user quit, the run ends with the quit's code: an error raised
// afterwards (a sign-in page's late failure) neither shows a dialog nor
// changes the code, and one raised just before the quit is not waited for.
TEST_F(InstallerErrorsTest, NothingRaisedAfterAQuitChangesTheRunsEnd) {
  manager_->setCurrentState(SHOWING_SIGNIN_SCREEN);
  manager_->handleError(206, true);
  // Replaces the action left by the open dialog with the user's quit, which executeUIAction then
  // carries out; its false result goes with the move to TERMINATE_ZEQ.
  manager_->setCurrentUIAction(UI_ACTION_QUIT);
  EXPECT_FALSE(manager_->executeUIAction());
  ASSERT_EQ(manager_->getCurrentState(), TERMINATE_ZEQ);
  EXPECT_EQ(manager_->getExitCode(), kUserQuitExitCode);

  Forget();
  // The calls below try each way in: an ordinary error, the proxy prompt and the three dialog
  // methods called directly. Exit code 206 or 212 must not replace the quit's code.
  manager_->handleError(206, true);
  manager_->handleError(212, true);
  manager_->showErrorAlert("vdq.error.generic", 1, "206", "", "", "", false, {}, 1, "");
  manager_->showConfirmationAlert("k", "t", "1", 1, "", 2);
  manager_->showUpdateRequiredAlert("720", {});
  EXPECT_TRUE(PageMessages().empty());
  EXPECT_EQ(manager_->getExitCode(), kUserQuitExitCode);
  EXPECT_EQ(manager_->getCurrentUIAction(), UI_ACTION_NONE);
  EXPECT_EQ(manager_->getCurrentState(), TERMINATE_ZEQ);

  // A dialog raised between the quit's start and its end is not awaited.
  manager_->setCurrentState(SHOWING_SIGNIN_SCREEN);
  // The first quit left its state and exit code behind; both are put back so that the next
  // handleError can raise a dialog again, as the assertion below confirms.
  manager_->setExitCode(0);
  manager_->handleError(206, true);
  ASSERT_EQ(manager_->getCurrentUIAction(), UI_ACTION_DIALOG_UP);
  // Quitting drops the pending dialog action, so the run does not wait for an answer, and the
  // quit's code becomes the exit code.
  EXPECT_FALSE(manager_->quitWorkflow());
  EXPECT_EQ(manager_->getCurrentUIAction(), UI_ACTION_NONE);
  EXPECT_EQ(manager_->getExitCode(), kUserQuitExitCode);
}

TEST_F(InstallerErrorsTest, NoDialogWhileALogCollectionRuns) {
  // The flag alone holds the dialog back: this run is not set to silent and 201 would otherwise
  // show one.
  manager_->logCollectionRunning = true;
  manager_->handleError(201, true);
  EXPECT_TRUE(Calls("ViewMediator::").empty());
}

TEST_F(InstallerErrorsTest, ConfirmationAndUpdateRequiredDialogs) {
  manager_->showConfirmationAlert("vdq.confirm", "vdq.confirm.title", "714", 2, "p", 2);
  EXPECT_EQ(PageMessages(),
            Strings({"showConfirmationAlert(vdq.confirm,vdq.confirm.title,p,continue)"}));
  // A confirmation gets the letter C, so "714" is kept as C714, while the update dialog below gets
  // P.
  EXPECT_EQ(Record().errorCodeText, "C714");
  EXPECT_EQ(Record().retryFlag, 1);
  EXPECT_EQ(manager_->getCurrentUIAction(), UI_ACTION_DIALOG_UP);
  EXPECT_EQ(manager_->snapshot().errorDescription, "vdq.confirm");

  Forget();
  manager_->showUpdateRequiredAlert("720", {"a", "b"});
  EXPECT_EQ(PageMessages(), Strings({"showIncompatibilityAlert(vdq.error.product.updateRequired,"
                                     "vdq.error.product.updateRequired.title,720,systemReq,a|b)"}));
  EXPECT_EQ(Record().errorCodeText, "P720");
  EXPECT_EQ(manager_->snapshot().errorDescription, "vdq.error.product.updateRequired");

  // A dialog's own description is the error's; clearing the error clears it.
  manager_->showErrorAlert("vdq.error.product.platformIneligible.generic", 4, "405", "", "", "",
                           false, {}, 2, "product.installInVDD");
  // The last argument given to showErrorAlert takes the place of the message key as the
  // description.
  EXPECT_EQ(manager_->snapshot().errorDescription, "product.installInVDD");
  manager_->clearError();
  EXPECT_EQ(manager_->snapshot().errorDescription, "");
}

TEST_F(InstallerErrorsTest, SignInNetworkFailuresAreRetriedThreeTimesFirst) {
  manager_->setCurrentScreen(PELK_SCREEN);
  // The second round shows that the count of free retries starts again after an error was raised
  // and cleared.
  for (int round = 0; round < 2; ++round) {
    Forget();
    for (int failure = 0; failure < 3; ++failure)
      manager_->handleNetworkError("https://sign.in/page");
    // Three failures restart the sign-in three times and nothing else reaches the view, so the
    // user sees no dialog yet.
    EXPECT_EQ(Calls("ViewMediator::"), Strings(3, "ViewMediator::startSignIn"));
    EXPECT_TRUE(Calls("UserProfile::getNetworkState").empty());
    manager_->handleNetworkError("https://sign.in/page");
    // The network is looked at only on the fourth failure, when the error is finally raised as
    // 206.
    EXPECT_EQ(Calls("UserProfile::getNetworkState"),
              Strings({"UserProfile::getNetworkState(1)", "UserProfile::getNetworkState(0)"}));
    EXPECT_EQ(Record().errorCodeText, "P206");
    EXPECT_EQ(Record().errorDetail, "CDN_SERVER_SUCCESS");
    EXPECT_EQ(Record().failedUrl, "https://sign.in/page");
    manager_->clearError();
  }
  // Elsewhere the error comes at once; a long URL is cut to fit.
  Forget();
  // With this network state the detail reads CDN_SERVER_ERROR instead of the CDN_SERVER_SUCCESS
  // seen above.
  record_->networkState = 3;
  manager_->setCurrentScreen(MAIN_SCREEN);
  manager_->handleNetworkError("https://downloads.example.test/long/path");
  EXPECT_TRUE(Calls("ViewMediator::startSignIn").empty());
  EXPECT_EQ(Record().errorDetail, "CDN_SERVER_ERROR");
  // The full URL has 40 bytes and loses its last 18; the sign-in URL above has 20 and is kept
  // whole.
  EXPECT_EQ(Record().failedUrl, "https://downloads.exam");  // 22 bytes
}

}  // namespace
