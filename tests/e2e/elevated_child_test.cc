// The real installer program as the elevated child of a windowed run: this
// process plays the parent (a plain user, a recording context and the real
// gateway), elevates through the helper tool's double, which starts a copy of
// the built program with the parent's pipe name, and closes its end.

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "analytics_wrappers/testing/recording_analytics.h"
#include "api/records/workflow_shared_state.h"
#include "api/records/workflow_states.h"
#include "api/testing/fake_application_context.h"
#include "elevation/helper_tool_communicator.h"
#include "elevation/message_gateway.h"
#include "platform/executable_path.h"
#include "platform/machine_names.h"
#include "platform/timing.h"
#include "testbed/fixtures/installer_bundle_fixture.h"
#include "testbed/fixtures/installer_scenario.h"
#include "testbed/fixtures/recorded_doubles.h"
#include "testbed/server/test_server.h"
#include "testbed/signing/signing.h"
#include "testbed/support/build_paths.h"
#include "testbed/support/log_capture.h"
#include "testbed/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kCanary[] = "proxy-canary-5519";

class ElevatedChildTest : public ::testing::Test, protected testbed::InstallerBundleFixture {
 protected:
  ElevatedChildTest() : InstallerBundleFixture(build_paths::kInstallerBundle) {}

  void SetUp() override {
    // The child inherits the machine of the test through the helper's double.
    for (const std::string& entry : Environment()) {
      const size_t equals = entry.find('=');
      const std::string name = entry.substr(0, equals);
      if (std::getenv(name.c_str()) == nullptr) {
        setenv(name.c_str(), entry.substr(equals + 1).c_str(), 1);
        added_.push_back(name);
      }
    }
    platform::SetMachineWidePrefixForTesting(root_.path());
    chmod((root_ / "tmp").c_str(), 01777);
    HelperToolCommunicator::instance().disconnectForTesting();
    doubles_ = std::make_unique<testbed::ElevationRoads>(root_.path());
  }
  void TearDown() override {
    gateway_.reset();
    HelperToolCommunicator::instance().disconnectForTesting();
    context_.reset();
    doubles_.reset();
    for (const std::string& name : added_)
      unsetenv(name.c_str());
    platform::SetExecutablePathForTesting("");
    platform::SetMachineWidePrefixForTesting("");
  }

  // The child the helper's double starts is `program`, through a launcher
  // that writes its exit status to status_ the moment it ends.
  void LaunchThrough(const std::string& program) {
    const std::string launcher = root_ / "child-launcher";
    testsupport::WriteFile(launcher, "#!/bin/sh\n'" + program + "' \"$@\"\necho $? > '" + status_ +
                                         ".part'\nmv '" + status_ + ".part' '" + status_ + "'\n");
    chmod(launcher.c_str(), 0755);
    platform::SetExecutablePathForTesting(launcher);
  }
  // A test bundle in ROOT/Downloads (the maker's root its anchor, its
  // services at a closed port) with the pre-delivered layout beside it.
  std::string PreDeliveredBundle() {
    const std::string program = testbed::MakeTestBundle(
        build_paths::kInstallerBundle, root_ / "Downloads", {.services = "https://127.0.0.1:1"});
    testbed::WriteEsdLayout(root_ / "Downloads", {});
    return program;
  }
  // This process as the parent: a recording context and the real gateway,
  // which elevates; true once the child has joined and its workflow runs.
  bool StartParent() {
    coretest::InstallRecordingAnalytics(record_);
    context_ = std::make_unique<coretest::FakeApplicationContext>(record_);
    context_->locale = "en_US";
    gateway_ = std::make_unique<MessageGateway>();
    // Nominal time runs at full speed here: the minute's wait outlasts the
    // program's start many times.
    return gateway_->InitMessageGateway(context_->commandLine) &&
           testsupport::WaitUntil([&] { return gateway_->getState() == 2; }, 90s) &&
           testsupport::WaitUntil(
               [&] { return Log().find("Workflow started") != std::string::npos; }, 30s);
  }
  // The child handles packets in order: once it has logged a probe sent
  // after them, it has handled them.
  bool Handled() {
    gateway_->sendViewMediatorMessage("e2eProbe", "{}", true);
    return testsupport::WaitUntil(
        [&] {
          return Log().find("Message received from other viewMediator: 'e2eProbe'") !=
                 std::string::npos;
        },
        30s);
  }
  void SendState(WorkflowStateId state) {
    WorkflowSharedState record;
    record.state = state;
    ASSERT_EQ(gateway_->sendPacket(CB_PktID_WorkflowState, record.toBase64()), 0);
  }
  // Closes the parent's end; the child's exit status once it has ended.
  std::string EndChild() {
    gateway_->closeGateway();
    if (!testsupport::WaitUntil([&] { return testsupport::Inspect(status_).exists; }, 30s))
      return "still running";
    return testsupport::ReadFile(status_);
  }
  bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }

  const std::string status_ = root_ / "child-status";
  std::vector<std::string> added_;
  std::unique_ptr<testbed::ElevationRoads> doubles_;
  coretest::Record record_ = std::make_shared<coretest::CallRecord>();
  std::unique_ptr<coretest::FakeApplicationContext> context_;
  std::unique_ptr<MessageGateway> gateway_;
  testsupport::LogCapture log_;
};

TEST_F(ElevatedChildTest, TheRealChildJoinsItsParentAndEndsWithIt) {
  LaunchThrough(CopyBundle(root_ / "Downloads"));
  const std::string& status = status_;

  coretest::InstallRecordingAnalytics(record_);
  context_ = std::make_unique<coretest::FakeApplicationContext>(record_);
  context_->locale = "en_US";
  context_->setProxyCredentials("proxy-user", kCanary);
  context_->proxyRemember = true;
  gateway_ = std::make_unique<MessageGateway>();

  ASSERT_TRUE(gateway_->InitMessageGateway(context_->commandLine));
  // Nominal time runs at full speed here: the minute's wait outlasts the
  // program's start many times.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return gateway_->getState() == 2; }, 90s))
      << gateway_->getFailureTag();
  gateway_->sendProxyData();
  gateway_->sendViewMediatorMessage("e2eProbe", "{}", true);
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        return Log().find("Message received from other viewMediator: 'e2eProbe'") !=
               std::string::npos;
      },
      30s))
      << Log();

  const auto closed = Clock::now();
  gateway_->closeGateway();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return testsupport::Inspect(status).exists; }, 30s));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closed);
  RecordProperty("child_exit_ms", static_cast<int>(took.count()));
  EXPECT_EQ(testsupport::ReadFile(status), "0\n");
  // A second is the aim; a loaded machine under the sanitizers gets ten.
  EXPECT_LT(took, 10s);

  const std::string childLog = Log();
  EXPECT_NE(childLog.find("Error CB_PktID_Terminate"), std::string::npos) << childLog;
  EXPECT_EQ(childLog.find(kCanary), std::string::npos);
  for (const std::string& message : log_.messages())
    EXPECT_EQ(message.find(kCanary), std::string::npos) << message;
  // No pipe is left behind.
  EXPECT_FALSE(testsupport::Inspect(root_ / ("tmp/" + gateway_->pipeName)).exists);
}

// Another local user who makes the pipes first, at the name the parent chose
// or at the one the child's command line then shows, blocks nothing: the
// parent made its pipes before it started the child, in a folder only its own
// user can enter, and never uses a name somebody took.
TEST_F(ElevatedChildTest, PipesAnotherUserMakesFirstBlockNothing) {
  constexpr uid_t kOther = 65533;
  ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
  const std::string program = CopyBundle(root_ / "Downloads");
  // The other user acts the moment the child starts, with the name it shows.
  const std::string tried = root_ / "tried";
  testsupport::WriteFile(tried, "");
  ASSERT_EQ(chmod(tried.c_str(), 0666), 0);
  const std::string launcher = root_ / "child-launcher";
  // sh -c ... x FOLDER NAME RECORD: the name beside the folder, then inside it.
  const std::string other = std::to_string(kOther);
  testsupport::WriteFile(
      launcher,
      R"(#!/bin/sh
for a in "$@"; do case $a in --pipename=*) n=${a#--pipename=};; esac; done
setpriv --reuid=)" +
          other + " --regid=" + other +
          R"( --clear-groups sh -c 'for p in "$1" "$1/$2"; do mkfifo "${p}_IN" "${p}_OUT" && echo "$p" >> "$3"; done' x ")" +
          root_.path() + R"(/tmp/$n" "$n" ")" + tried + R"(" 2>/dev/null
exec ")" + program +
          R"(" "$@"
)");
  chmod(launcher.c_str(), 0755);
  platform::SetExecutablePathForTesting(launcher);

  coretest::InstallRecordingAnalytics(record_);
  context_ = std::make_unique<coretest::FakeApplicationContext>(record_);
  context_->locale = "en_US";
  gateway_ = std::make_unique<MessageGateway>();
  // And before, with the name the parent would use.
  const std::string taken = gateway_->pipeName;
  const std::string takenPath = root_ / ("tmp/" + taken);
  const std::vector<std::string> fifos = {takenPath + "_IN", takenPath + "_OUT",
                                          takenPath + "/" + taken + "_IN",
                                          takenPath + "/" + taken + "_OUT"};
  ASSERT_EQ(testsupport::RunAsUser(kOther,
                                   [&] {
                                     bool made = mkfifo(fifos[0].c_str(), 0666) == 0 &&
                                                 mkfifo(fifos[1].c_str(), 0666) == 0 &&
                                                 mkdir(takenPath.c_str(), 0777) == 0;
                                     made = made && mkfifo(fifos[2].c_str(), 0666) == 0 &&
                                            mkfifo(fifos[3].c_str(), 0666) == 0;
                                     return made ? 0 : 1;
                                   }),
            0);

  ASSERT_TRUE(gateway_->InitMessageGateway(context_->commandLine));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return gateway_->getState() == 2; }, 90s))
      << gateway_->getFailureTag() << "\n"
      << Log();
  EXPECT_NE(gateway_->pipeName, taken);
  const testsupport::FileFacts folder = testsupport::Inspect(root_ / ("tmp/" + gateway_->pipeName));
  EXPECT_TRUE(folder.is_dir);
  EXPECT_EQ(folder.mode, 0700u);
  EXPECT_EQ(folder.uid, geteuid());
  // At the child's start the other user could make only the name beside the folder.
  EXPECT_EQ(testsupport::ReadFile(tried), root_ / ("tmp/" + gateway_->pipeName) + "\n");
  gateway_->closeGateway();
  EXPECT_FALSE(testsupport::Inspect(root_ / ("tmp/" + gateway_->pipeName)).exists);
  EXPECT_EQ(testsupport::Inspect(takenPath + "_IN").uid, kOther);  // never touched
}

// A --pipename= that is no UUID is refused before anything is made: the name
// would become a path of root's.
TEST_F(ElevatedChildTest, AChildRefusesAPipeNameThatIsNoUuid) {
  const std::string program = CopyBundle(root_ / "Downloads");
  std::atomic<bool> seen{false}, ended{false};
  std::thread watch([&] {
    while (!ended)
      seen = seen || testsupport::Inspect(root_ / "escape_IN").exists ||
             testsupport::Inspect(root_ / "escape_OUT").exists;
  });
  const testbed::Ended run =
      InstallerBundleFixture::Run(program, {"--pipename=../escape", "--locale=en_US"});
  ended = true;
  watch.join();
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_FALSE(seen.load());
  EXPECT_NE(Log().find("Refused the pipe \"../escape\": it is no UUID"), std::string::npos)
      << Log();
}

// A child whose parent never joins waits a minute for it, its workflow
// started; a signal meanwhile ends its run at once and in order, not after
// the wait.
TEST_F(ElevatedChildTest, ASignalWhileItWaitsForItsParentEndsItsRunAtOnce) {
  const std::string program = CopyBundle(root_ / "Downloads");
  const std::string name = "0F2D6C8E-8E9A-4C1B-9B6A-6E2B4C1D9A7F";
  ASSERT_EQ(mkdir((root_ / "tmp/" + name).c_str(), 0700), 0);
  const pid_t pid = Start(program, {"--pipename=" + name, "--locale=en_US"});
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Logged("Workflow started"); }, 30s)) << Log();
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  Finish(pid);
  // Its wait alone would take 60 s; the run's whole end takes about a second
  // (six under the thread sanitizer).
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 55s);
  EXPECT_TRUE(Logged("Signal 15 received: ending the run")) << Log();
  EXPECT_TRUE(Logged("*** Workflow end.")) << Log();
}

// Whoever opened the parent's pipes speaks for the parent, so the child takes
// no state its own table does not lead to from where it stands: a record
// moving it straight to the end of the installation (which would start the
// Install Helper) is dropped.
TEST_F(ElevatedChildTest, TheChildTakesNoStateItsTableDoesNotAllow) {
  LaunchThrough(PreDeliveredBundle());
  testbed::InstallHelperDouble helper(root_ / "install-helper.jsonl");
  helper.Install(root_.path(), {});
  ASSERT_TRUE(StartParent()) << gateway_->getFailureTag() << "\n" << Log();
  SendState(POST_TVD_INSTALL_ADMIN);
  ASSERT_TRUE(Handled()) << Log();
  EXPECT_TRUE(Logged("Dropped the other process's move from ")) << Log();
  EXPECT_TRUE(Logged(" to POST_TVD_INSTALL_ADMIN")) << Log();
  EXPECT_EQ(EndChild(), "0\n");
  EXPECT_FALSE(Logged("Performing operations for state: POST_TVD_INSTALL_ADMIN")) << Log();
  EXPECT_TRUE(helper.Events("started").empty());
}

// The log collector's URL and the request to collect logs are the child's to
// send: from its parent's side they are dropped, and nothing is fetched.
TEST_F(ElevatedChildTest, TheChildFetchesNoUrlItsParentNames) {
  testbed::TestServer server;
  server.AddRoute("/lct/manifest.xml", {.body = testbed::Body::Text("<manifest/>")});
  server.Start();
  LaunchThrough(CopyBundle(root_ / "Downloads"));
  ASSERT_TRUE(StartParent()) << gateway_->getFailureTag() << "\n" << Log();
  ASSERT_EQ(gateway_->sendPacket(CB_PktID_LctManifestUrl, server.url("/lct/manifest.xml")), 0);
  ASSERT_EQ(gateway_->sendPacket(CB_PktID_StartLct, "P206"), 0);
  ASSERT_TRUE(Handled()) << Log();
  EXPECT_TRUE(Logged("Dropped IPC message 16: only the elevated process sends it")) << Log();
  EXPECT_TRUE(Logged("Dropped IPC message 17: only the elevated process sends it")) << Log();
  EXPECT_EQ(EndChild(), "0\n");
  EXPECT_FALSE(Logged("Inside startLctWorkflow")) << Log();
  EXPECT_TRUE(server.RequestsTo("/lct/manifest.xml").empty());
  server.Stop();
}

// The child runs as root from a bundle the user can change: it reads its trust
// anchor from root's own copy, made at its start. The user who swaps the
// anchor and the pre-delivered library for ones of their own afterwards
// (a library signed in the maker's name under another root) gets the library
// refused, not loaded as root.
TEST_F(ElevatedChildTest, TheChildTrustsOnlyTheAnchorItCopiedAtItsStart) {
  constexpr uid_t kUser = 65534;
  const std::string program = PreDeliveredBundle();
  const std::string resources =
      root_ / ("Downloads/" + std::string(kBundleName) + "/Contents/Resources");
  const std::string layout = root_ / "Downloads/resources";
  // What the user will put in place, ready beside the originals.
  std::filesystem::copy_file(testbed::OtherRootPath(), resources + "/.next-anchor");
  std::filesystem::copy_file(layout + "/TalvoQFX.dylib", layout + "/.next-library");
  testbed::SignFile(layout + "/.next-library", testbed::OtherAnchorIdentity());
  // The download is the user's.
  ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
  for (const std::string& folder : {resources, layout}) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (entry.is_regular_file()) {
        ASSERT_EQ(chown(entry.path().c_str(), kUser, kUser), 0);
      }
    }
    ASSERT_EQ(chown(folder.c_str(), kUser, kUser), 0);
  }
  LaunchThrough(program);
  ASSERT_TRUE(StartParent()) << gateway_->getFailureTag() << "\n" << Log();
  EXPECT_TRUE(Logged("The bundle's settings are read from root's copy ")) << Log();

  const std::vector<std::pair<std::string, std::string>> swaps = {
      {resources + "/.next-anchor", resources + "/code_signing_anchor.pem"},
      {layout + "/.next-library", layout + "/TalvoQFX.dylib"},
      {layout + "/.next-library.p7s", layout + "/TalvoQFX.dylib.p7s"}};
  ASSERT_EQ(testsupport::RunAsUser(kUser,
                                   [&] {
                                     for (const auto& [from, to] : swaps) {
                                       if (rename(from.c_str(), to.c_str()) != 0)
                                         return 1;
                                     }
                                     return 0;
                                   }),
            0);
  SendState(DOWNLOAD_TVD_APPLICATION_XML);
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        return Logged("QFX validation successful") ||
               Logged("could not get the CANameChain of the library");
      },
      60s))
      << Log();
  EXPECT_FALSE(Logged("QFX validation successful")) << Log();
  EXPECT_TRUE(Logged("could not get the CANameChain of the library " + layout + "/TalvoQFX.dylib"))
      << Log();
  EXPECT_EQ(EndChild(), "0\n");
  // The copy goes with the child.
  for (const auto& entry : std::filesystem::directory_iterator(root_ / "tmp"))
    EXPECT_EQ(entry.path().filename().string().rfind("vandry-resources-", 0), std::string::npos)
        << entry.path();
}

// An installer unpacked below a folder any user may write finds its first
// place for the Install Helper in that shared folder. A program another user
// planted there is never started by the root child, once it has installed,
// whatever signature it carries.
TEST_F(ElevatedChildTest, TheChildStartsNoInstallHelperAnotherUserPlanted) {
  constexpr uid_t kOther = 65533;
  const std::string shared = root_ / "shared";
  const std::string program = testbed::MakeTestBundle(
      build_paths::kInstallerBundle, shared + "/Downloads", {.services = "https://127.0.0.1:1"});
  testbed::WriteEsdLayout(shared + "/Downloads", {});
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  // The library lays the client down: the install succeeds and the helper's turn comes.
  testbed::DesktopProgramDoubles client(root_ / "client.jsonl");
  testbed::WriteClientInstallScript(client, root_ / "staging/Vandry", root_ / "qfx.script",
                                    root_.path());
  setenv("VANDRY_FAKE_QFX_SCRIPT", (root_ / "qfx.script").c_str(), 1);
  added_.push_back("VANDRY_FAKE_QFX_SCRIPT");
  testbed::InstallHelperDouble helper(root_ / "install-helper.jsonl");
  const std::string planted = helper.Install(shared, {});
  for (const std::string& item : {shared + "/ElevationManager", planted, planted + ".p7s"})
    ASSERT_EQ(lchown(item.c_str(), kOther, kOther), 0) << item;
  LaunchThrough(program);
  ASSERT_TRUE(StartParent()) << gateway_->getFailureTag() << "\n" << Log();
  SendState(DOWNLOAD_TVD_APPLICATION_XML);
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        return Logged("Failed to launch Install Helper") || Logged("Install Helper Path is ");
      },
      120s))
      << Log();
  EXPECT_TRUE(Logged("Passed over the Install Helper at '" + planted + "': " + planted +
                     " belongs to user 65533"))
      << Log();
  EXPECT_TRUE(Logged("Failed to launch Install Helper")) << Log();
  EXPECT_EQ(EndChild(), "0\n");
  EXPECT_TRUE(helper.Events("started").empty());
}

}  // namespace
