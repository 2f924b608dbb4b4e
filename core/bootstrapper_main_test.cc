/*
 * Drives runBootstrapper in-process and checks its exit status together with the calls that the
 * fixture's record collected, so the run mode taken shows in what was sent, launched or displayed.
 * The record works both ways: a test sets its result switches before a run and reads its call list
 * afterwards. The later tests call the image deletion, the wait for a process and the
 * temporary-copy check directly, on real files and a real child process.
 */
#include "core/bootstrapper_main.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/application_context.h"
#include "core/temporary_copy.h"
#include "core/testing/context_fixture.h"
#include "core/workflow_manager.h"
#include "nelvoutils/string_utils.h"
#include "platform/privileges.h"
#include "platform/process_start.h"
#include "platform/spawn.h"
#include "testbed/fixtures/disk_image_fixture.h"
#include "testbed/support/test_support.h"

namespace {

using coretest::ContextFixture;
using Calls = std::vector<std::string>;

class BootstrapperMainTest : public ContextFixture {
 protected:
  int Run(const std::vector<std::string>& arguments) {
    return runBootstrapper(ArgumentCount(), Arguments(arguments));
  }
  // Grouped by channel, not by time: the QEVWrapper sends come first and the IngestWrapper sends
  // follow, so expected lists must be written in that order.
  Calls Events() const {
    Calls events = record_->callsStartingWith("QEVWrapper::send");
    for (std::string& call : record_->callsStartingWith("IngestWrapper::send"))
      events.push_back(call);
    return events;
  }
};

TEST_F(BootstrapperMainTest, InstalledClientIsLaunchedWithoutAWindow) {
  InstallDesktopClient();
  EXPECT_EQ(Run({}), 0);
  EXPECT_EQ(Events(),
            (Calls{"QEVWrapper::sendServiceEvent(zeq-launch)",
                   "QEVWrapper::sendServiceEvent(zeq-brannok-launch)",
                   "IngestWrapper::sendEvent(zeq-launch,Boot Strap,click,binary,parent)",
                   "IngestWrapper::sendEvent(zeq-brannok-launch,Boot Strap,check,brannok-installed,"
                   "yes)",
                   "IngestWrapper::sendEvent(zeq-brannok-launch,Boot Strap,launch,brannok,)"}));
  // Comparing the whole list of VDDManager calls also rules out a second launch or any other
  // request to it.
  EXPECT_EQ(record_->callsStartingWith("VDDManager::"), (Calls{"VDDManager::launchTVD(0,0,0,1)"}));
  EXPECT_FALSE(record_->contains("+ViewMediatorUI"));
  EXPECT_FALSE(record_->contains("ViewMediatorUIMac::runApplication"));
}

TEST_F(BootstrapperMainTest, AnInstalledClientThatDoesNotStartFailsTheRun) {
  InstallDesktopClient();
  // The launch is still attempted with the same arguments; only its outcome changes, and that has
  // to reach the exit status.
  record_->desktopClientStarts = false;
  EXPECT_EQ(Run({}), 1);
  EXPECT_EQ(record_->callsStartingWith("VDDManager::"), (Calls{"VDDManager::launchTVD(0,0,0,1)"}));
}

TEST_F(BootstrapperMainTest, ForcedUpdateRunsTheWorkflowAndSaysTheClientIsThere) {
  InstallDesktopClient();
  // This setting outranks the installed client, which would otherwise just be launched as in the
  // tests above.
  WriteConfig("PHSP", "<updateVDD>true</updateVDD>");
  EXPECT_EQ(Run({}), 0);
  EXPECT_TRUE(record_->contains(
      "IngestWrapper::sendEvent(zeq-workflow-start,Boot Strap,check,brannok-installed,yes)"));
  EXPECT_TRUE(record_->contains("ViewMediatorUIMac::runApplication"));
  EXPECT_TRUE(record_->callsStartingWith("VDDManager::launchTVD").empty());
}

TEST_F(BootstrapperMainTest, WindowedRunExitsWithTheCodeKeptWhenTheContextWent) {
  // The application's will-terminate handler destroys the context inside the
  // main loop, after the workflow has set its exit code.
  record_->duringRunApplication = [] {
    // The code is stored in an object reached through the context, so it has to be set before the
    // context goes. 215 differs from the 0 and 1 of the other runs, so a default status cannot
    // pass for it.
    ApplicationContext::getInstance()->workflowManager->setExitCode(215);
    ApplicationContext::destroyInstance();
  };
  EXPECT_EQ(Run({}), 215);
  EXPECT_TRUE(record_->contains("~UserProfile"));
}

TEST_F(BootstrapperMainTest, WindowedRunWithoutAMainLoopFails) {
  // The main loop reports that it did not run; the test asks only for a non-zero status, not for a
  // particular one.
  record_->runApplicationResult = false;
  EXPECT_NE(Run({}), 0);
}

TEST_F(BootstrapperMainTest, FailedPreInitialisationSendsItsEventsAndFails) {
  // Pre-initialisation is made to fail by a silent run as a plain user on the pre-delivered
  // layout. The exact event list below also shows that no zeq-launch event goes out in such a run.
  WriteConfig("SVDC");
  MakePreDeliveredLayout();
  platform::SetPlainUserForTesting(true);
  // What the run prints is captured and dropped, as only its status and events matter here.
  testing::internal::CaptureStdout();
  EXPECT_NE(Run({"--mode=silent"}), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(Events(), (Calls{"QEVWrapper::sendServiceEvent(zeq-init-failure)",
                             "IngestWrapper::sendErrorEvent(zeq-init-failure,Boot Strap,binary,701,"
                             "kep,preinitialize-failed,0)"}));
  EXPECT_TRUE(record_->contains("~UserProfile"));
}

TEST_F(BootstrapperMainTest, ElevatedChildWaitsForItsPipeAndFailsWithoutIt) {
  // The pipe name alone selects the child mode. Its launch event ends in "child" where the
  // ordinary run says "parent", and nothing goes through QEVWrapper.
  EXPECT_EQ(Run({"--pipename=P1"}), 0);
  EXPECT_EQ(Events(),
            (Calls{"IngestWrapper::sendEvent(zeq-launch,Boot Strap,click,binary,child)"}));
  // The prefix "M" takes in each recorded call starting with that letter, so the comparison fixes
  // the gateway's order: set up, wait for its thread, close.
  const Calls order = record_->callsStartingWith("M");
  EXPECT_EQ(order, (Calls{"MessageGateway::InitMessageGateway", "MessageGateway::waitForIpcThread",
                          "MessageGateway::closeGateway"}));
  EXPECT_TRUE(record_->contains("WorkflowManager::StartWorkflow"));

  // The same command line now meets a gateway that cannot be set up, which must end the run with
  // status 1.
  record_->initMessageGatewayResult = false;
  EXPECT_EQ(Run({"--pipename=P1"}), 1);
}

TEST_F(BootstrapperMainTest, ExtractionWithoutOutputPathIsNoExtraction) {
  // Without an output path the extraction switch has no effect and the run goes on to the window.
  EXPECT_EQ(Run({"--extractEmbeddedData=1"}), 0);
  EXPECT_TRUE(record_->contains("ViewMediatorUIMac::runApplication"));
}

// Only the image file just detached is deleted: a regular file, not a link,
// carrying the trailer.
TEST(DeleteInstallerDmgTest, DeletesOnlyTheDetachedImage) {
  testsupport::TempDir dir;
  const std::string image = dir / "Vandry.dmg";
  const std::string other = dir / "Other.dmg";
  const std::string link = dir / "Link.dmg";
  const std::string plain = dir / "plain.dmg";
  ASSERT_TRUE(testbed::WriteDiskImage(image, {}));
  ASSERT_TRUE(testbed::WriteDiskImage(other, {}));
  ASSERT_EQ(symlink(image.c_str(), link.c_str()), 0);
  // At 4096 bytes this file is long enough to hold a 512-byte trailer, so it is refused for its
  // content and not for its size.
  testsupport::WriteFile(plain, std::string(4096, 'x'));

  EXPECT_FALSE(deleteInstallerDmg(image, std::nullopt));  // nothing was detached
  // The other image carries a valid trailer, so only the comparison with the detached image can
  // refuse it.
  EXPECT_FALSE(deleteInstallerDmg(other, image));
  // The link leads to the detached image itself and would pass the identity check if it were
  // followed.
  EXPECT_FALSE(deleteInstallerDmg(link, image));
  // Both arguments name the same file here, which leaves the trailer as the only reason to refuse.
  EXPECT_FALSE(deleteInstallerDmg(plain, plain));
  EXPECT_FALSE(deleteInstallerDmg("", image));
  EXPECT_FALSE(deleteInstallerDmg(dir / "missing.dmg", image));
  for (const std::string& kept : {image, other, link, plain})
    EXPECT_TRUE(testsupport::Inspect(kept).exists) << kept;

  // The successful deletion comes last because the refusals above need the image in place.
  EXPECT_TRUE(deleteInstallerDmg(image, image));
  EXPECT_FALSE(testsupport::Inspect(image).exists);
}

TEST(WaitForProcessTest, EndsForAZombieAndForAProcessStartedLater) {
  // Started after this process: an id that was reused, not the parent. Start times count in
  // clock ticks (10 ms), so the child must start at a later tick than this fresh process.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  platform::SpawnRequest request;
  // The child outlives the 5-second limit below by far, so an early return can only come from
  // comparing start times, not from the child ending.
  request.argv = {"/bin/sleep", "30"};
  std::optional<pid_t> later = platform::StartProcess(request);
  ASSERT_TRUE(later);
  const auto start = std::chrono::steady_clock::now();
  waitForProcessToEnd(*later);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // Ended, not yet reaped.
  kill(*later, SIGKILL);
  // Up to 500 looks 10 ms apart give the killed child about 5 seconds to be reported as ended. It
  // has not been reaped, so its entry must still be found each time.
  for (int i = 0; i < 500; ++i) {
    std::optional<platform::ProcessStart> state = platform::ProcessStartOf(*later);
    ASSERT_TRUE(state);
    if (state->ended)
      break;
    usleep(10000);
  }
  EXPECT_TRUE(platform::ProcessStartOf(*later)->ended);
  // Reaping happens only on the next line, so a wait that took a zombie for a running process
  // would not return.
  waitForProcessToEnd(*later);
  platform::WaitForProcess(*later);
  EXPECT_FALSE(platform::ProcessStartOf(*later));
  EXPECT_TRUE(platform::ProcessStartOf(getpid()));
}

class TemporaryCopyTest : public ContextFixture {
 protected:
  // Lays out parent/name/bundle and returns the folder that holds the bundle; the marker goes on
  // that folder, not on the bundle.
  std::string MakeCopy(const std::string& parent, const std::string& name, bool mark) {
    const std::string folder = parent + "/" + name;
    testsupport::WriteFile(folder + "/" + kBundleName + "/Contents/Info.plist", "<plist/>");
    if (mark) {
      EXPECT_TRUE(markTemporaryCopyFolder(folder));
    }
    return folder;
  }
  std::string Uuid() {
    std::string uuid;
    StringUtils::GenerateUUID(uuid);
    return uuid;
  }
};

TEST_F(TemporaryCopyTest, OnlyAMarkedCopyUnderTheTemporaryFolderCounts) {
  const std::string temporary = root_ / "tmp";
  // The accepted case. The refusals below each depart from it in one respect: bundle name, marker,
  // parent folder, folder name, the marker's origin, or being a link.
  const std::string marked = MakeCopy(temporary, Uuid(), true);
  EXPECT_TRUE(isMarkedTemporaryCopyFolder(marked, kBundleName));
  EXPECT_FALSE(isMarkedTemporaryCopyFolder(marked, "Other.app"));

  EXPECT_FALSE(isMarkedTemporaryCopyFolder(MakeCopy(temporary, Uuid(), false), kBundleName));
  EXPECT_FALSE(
      isMarkedTemporaryCopyFolder(MakeCopy(root_ / "Downloads", Uuid(), true), kBundleName));
  // Marked and in the right place, but the folder's name is not a UUID.
  EXPECT_FALSE(isMarkedTemporaryCopyFolder(MakeCopy(temporary, "Installer", true), kBundleName));

  // A marker copied from another folder names that folder.
  const std::string copied = MakeCopy(temporary, Uuid(), false);
  std::filesystem::copy_file(marked + "/.vandry-temporary-copy",
                             copied + "/.vandry-temporary-copy");
  EXPECT_FALSE(isMarkedTemporaryCopyFolder(copied, kBundleName));

  // A link to a marked copy is not the copy.
  const std::string link = temporary + "/" + Uuid();
  ASSERT_EQ(symlink(marked.c_str(), link.c_str()), 0);
  // The link has a UUID name and leads to an accepted folder, so being a link is all that can
  // refuse it.
  EXPECT_FALSE(isMarkedTemporaryCopyFolder(link, kBundleName));
}

}  // namespace
