// Silent installations from a pre-delivered layout, run by the real program
// against maker-services on loopback and the doubles of the maker's programs:
// the helper tool and the authorization command, the package-install library
// and the desktop client it lays down, and the Setup tool that installs the
// layout's products.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/testing/lock_sets.h"
#include "core/workflow_manager.h"
#include "nelvoutils/system_level_mutex.h"
#include "platform/machine_names.h"
#include "testbed/fixtures/installer_bundle_fixture.h"
#include "testbed/fixtures/installer_scenario.h"
#include "testbed/fixtures/recorded_doubles.h"
#include "testbed/server/maker_services_process.h"
#include "testbed/server/test_certificates.h"
#include "testbed/signing/signing.h"
#include "testbed/support/build_paths.h"
#include "testbed/support/own_mounts.h"
#include "testbed/support/test_support.h"

namespace {

using testbed::Ended;

bool Has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

class SilentInstallTest : public ::testing::Test, protected testbed::InstallerBundleFixture {
 protected:
  SilentInstallTest() : InstallerBundleFixture(build_paths::kInstallerBundle) {}
  using InstallerBundleFixture::Run;

  void SetUp() override {
    // The run's installation locks key on ROOT/tmp, and so do the doubles'.
    platform::SetMachineWidePrefixForTesting(root_.path());
    ASSERT_NO_FATAL_FAILURE(StartServices());
    testbed::WriteEsdLayout(root_ / "Downloads", {.products = {"PRDA", "PRDB"}});

    // Blessing starts the helper tool's double, which the run asks again.
    const std::string socket = root_ / "helper.sock";
    helper_.InstallHelperTool(root_ / "helper/tool", {.socket = socket});
    helper_.InstallCommand(root_ / "commands/prompt", "prompt", 0);
    helper_.InstallCommand(root_ / "commands/bless", "bless", 0, root_ / "helper/tool");
    InstallSetup(0);
    timeScale_ = "1";  // the run waits for its queued events at full time
    extraEnvironment_ = {"VANDRY_EXTRA_CA_FILE=" + testbed::CaFile(),
                         "VANDRY_FAKE_QFX_SCRIPT=" + root_ / "qfx.script",
                         "VANDRY_TEST_AUTHORIZATION_COMMAND=" + root_ / "commands/prompt",
                         "VANDRY_TEST_BLESS_COMMAND=" + root_ / "commands/bless",
                         "VANDRY_TEST_HELPER_TOOL_SOCKET=" + socket};
  }

  // (Re)starts maker-services with the scenario `edit` changes, and lays the
  // bundle out pointed at them.
  void StartServices(const std::function<void(Json::Value& scenario)>& edit = {}) {
    services_.reset();
    const std::string services = root_ / "services";
    const std::string scenario = testbed::WriteServicesScenario(services);
    if (edit) {
      Json::Value value = testbed::ParseJson(testsupport::ReadFile(scenario));
      edit(value);
      testsupport::WriteFile(scenario, Json::writeString(Json::StreamWriterBuilder(), value));
    }
    services_ = std::make_unique<testbed::MakerServices>(scenario, services + "/errors.txt");
    ASSERT_NE(services_->port(), 0) << testsupport::ReadFile(services + "/errors.txt");
    origin_ = "https://127.0.0.1:" + std::to_string(services_->port());
    program_ = testbed::MakeTestBundle(build_paths::kInstallerBundle, root_ / "Downloads",
                                       {.services = origin_});
  }

  void TearDown() override {
    // Whatever its end, a silent run leaves nothing in the temporary folder.
    EXPECT_EQ(LeftInTheTemporaryFolder(), std::vector<std::string>{});
    services_.reset();
    coretest::RemoveInstallationLockSets(root_ / "tmp");
    platform::SetMachineWidePrefixForTesting("");
  }

  std::vector<Json::Value> Requests() const {
    return testbed::ReadRequestRecord(root_ /
                                      ("services/" + std::string(testbed::kServicesRecordName)));
  }

  // The Setup tool's double: records its argv and driver file and ends with
  // `status`.
  void InstallSetup(int status) { setup_.Install(testbed::SetupToolPath(root_.path()), status); }
  std::vector<std::vector<std::string>> SetupRuns() const { return setup_.Runs(); }
  // The arguments the Setup tool gets for a product of the layout.
  std::vector<std::string> SetupArgv(const std::string& product) const {
    return {"--install=1",
            "--driverXML=" + root_ / ("Downloads/products/" + product + "/driver.xml")};
  }

  std::unique_ptr<testbed::MakerServices> services_;
  std::string origin_, program_;
  testbed::DesktopProgramDoubles client_{root_ / "client.jsonl"};
  testbed::HelperToolDoubles helper_{root_ / "helper.jsonl"};
  testbed::SetupToolDouble setup_{root_ / "setup.jsonl"};
};

TEST_F(SilentInstallTest, InstallsTheDesktopClientThroughTheLibrary) {
  testbed::WriteClientInstallScript(client_, root_ / "staging/Vandry", root_ / "qfx.script",
                                    root_.path());
  const Ended ended = Run(program_, {"--mode=silent"});
  EXPECT_EQ(ended.status, 0) << ended.output;
  EXPECT_EQ(ended.output.rfind("Starting installer...\n", 0), 0u) << ended.output;
  EXPECT_NE(ended.output.find("\nInstallation successful.\n"), std::string::npos) << ended.output;

  // The library double laid the desktop-client double down where the
  // installer looks for the installed client.
  const std::string client = testbed::DesktopClientBundle(root_.path()) + "/Contents/MacOS/Vandry";
  EXPECT_EQ(testsupport::ReadFile(client), testsupport::ReadFile(root_ / "staging/Vandry"));
  EXPECT_EQ(access(client.c_str(), X_OK), 0);
  EXPECT_EQ(helper_.Argvs("bless").size(), 1u);
  // The layout's products, each once, in the order products.xml lists them.
  EXPECT_EQ(SetupRuns(),
            (std::vector<std::vector<std::string>>{SetupArgv("PRDA"), SetupArgv("PRDB")}));
  std::vector<std::string> readDrivers;
  for (const testbed::SetupToolDouble::Driver& driver : setup_.Drivers()) {
    if (driver.readable)
      readDrivers.push_back(driver.product);
  }
  EXPECT_EQ(readDrivers, (std::vector<std::string>{"PRDA", "PRDB"}));

  const std::vector<Json::Value> requests = Requests();
  const std::vector<std::string> hosted = testbed::HostedEventTypes(requests);
  const std::vector<std::string> ingest = testbed::IngestEventNames(requests);
  for (const char* type : {"zeq-launch", "zeq-workflow-start"})
    EXPECT_TRUE(Has(hosted, type)) << type;
  for (const char* name : {"TVDC_BOOTSTRAP_INSTALL_START", "TVDC_BOOTSTRAP_INSTALL_END"})
    EXPECT_TRUE(Has(ingest, name)) << name;
  // Nothing was meant for a host beyond this machine.
  EXPECT_EQ(Log().find("talvo.example/"), std::string::npos);
}

// Only a windowed run loads the window's library (and the window toolkit it
// needs): a silent run installs without it.
TEST_F(SilentInstallTest, InstallsWithoutTheWindowLibrary) {
  const std::filesystem::path library =
      std::filesystem::path(program_).parent_path().parent_path() /
      "Frameworks/libvandry-window.so";
  ASSERT_TRUE(std::filesystem::remove(library)) << library;
  testbed::WriteClientInstallScript(client_, root_ / "staging/Vandry", root_ / "qfx.script",
                                    root_.path());
  const Ended ended = Run(program_, {"--mode=silent"});
  EXPECT_EQ(ended.status, 0) << ended.output << ended.errors;
  EXPECT_NE(ended.output.find("\nInstallation successful.\n"), std::string::npos) << ended.output;
  EXPECT_EQ(Log().find("The window's library"), std::string::npos) << Log();
}

TEST_F(SilentInstallTest, ALibraryThatFailsEndsTheRunWithItsCode) {
  testbed::WriteClientInstallScript(client_, root_ / "staging/Vandry", root_ / "qfx.script",
                                    root_.path(), 46);
  const Ended ended = Run(program_, {"--mode=silent"});
  EXPECT_EQ(ended.status, 46) << ended.output;
  EXPECT_NE(ended.output.find("Installation failed with error code: 46\n"), std::string::npos)
      << ended.output;
  EXPECT_EQ(ended.output.find("Installation successful."), std::string::npos);
  EXPECT_FALSE(testsupport::Inspect(testbed::DesktopClientBundle(root_.path())).exists);
  EXPECT_TRUE(SetupRuns().empty());
}

// The library says it installed the client but laid nothing down: the run
// does not take its word for it, and the next run finds nothing it could
// take for installed.
TEST_F(SilentInstallTest, ALibraryThatReportsAnInstallItDidNotMakeFailsTheRun) {
  testbed::WriteClientInstallScript(client_, root_ / "staging/Vandry", root_ / "qfx.script",
                                    root_.path());
  std::string script = testsupport::ReadFile(root_ / "qfx.script");
  script.erase(script.find("bundle "));
  testsupport::WriteFile(root_ / "qfx.script", script);
  const Ended ended = Run(program_, {"--mode=silent"});
  EXPECT_EQ(ended.status, 1) << ended.output;
  EXPECT_NE(ended.output.find("Installation failed with error code: 1\n"), std::string::npos)
      << ended.output;
  EXPECT_EQ(ended.output.find("Installation successful."), std::string::npos);
  EXPECT_NE(Log().find("The library reported status 0, but the desktop client is not at "),
            std::string::npos)
      << Log();
  EXPECT_FALSE(
      testsupport::Inspect(testbed::DesktopClientBundle(root_.path()) + "/Contents/MacOS/Vandry")
          .exists);
}

// The layout's package-install library carries a valid signature, but not
// the maker's: it is never loaded, and the run fails with the code for a
// library that is not genuine before anything is installed.
TEST_F(SilentInstallTest, ALibrarySignedByAnotherThanTheMakerIsNeverLoaded) {
  testbed::SignFile(root_ / "Downloads/resources/TalvoQFX.dylib", testbed::StrangerIdentity());
  testbed::WriteClientInstallScript(client_, root_ / "staging/Vandry", root_ / "qfx.script",
                                    root_.path());
  const Ended ended = Run(program_, {"--mode=silent"});
  EXPECT_EQ(ended.status, 72) << ended.output;
  EXPECT_NE(ended.output.find("Installation failed with error code: 72\n"), std::string::npos)
      << ended.output;
  EXPECT_EQ(ended.output.find("Installation successful."), std::string::npos);
  EXPECT_NE(
      Log().find("QFX Validation Failed:Process certificate didnt match to Talvo certificate!"),
      std::string::npos)
      << Log();
  EXPECT_FALSE(testsupport::Inspect(testbed::DesktopClientBundle(root_.path())).exists);
  EXPECT_TRUE(SetupRuns().empty());
}

TEST_F(SilentInstallTest, ASetupToolThatFailsFailsTheRunAfterTryingEveryProduct) {
  InstallSetup(1);
  testbed::WriteClientInstallScript(client_, root_ / "staging/Vandry", root_ / "qfx.script",
                                    root_.path());
  const Ended ended = Run(program_, {"--mode=silent"});
  EXPECT_NE(ended.status, 0) << ended.output;
  EXPECT_NE(ended.output.find("Installation failed with error code: "), std::string::npos)
      << ended.output;
  EXPECT_EQ(ended.output.find("Installation successful."), std::string::npos) << ended.output;
  // A product that failed does not keep the next one from its turn.
  EXPECT_EQ(SetupRuns(),
            (std::vector<std::vector<std::string>>{SetupArgv("PRDA"), SetupArgv("PRDB")}));
}

// A signal while the Setup tool installs a product: the tool is asked to end
// and reaped, the next product never starts, the run takes its end state
// (locks given back) and ends with the cancel code.
TEST_F(SilentInstallTest, ASignalWhileTheSetupToolRunsEndsTheRunInOrder) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    setup_.Install(testbed::SetupToolPath(root_.path()), 0, {}, {"PRDA"});
    testbed::WriteClientInstallScript(client_, root_ / "staging/Vandry", root_ / "qfx.script",
                                      root_.path());
    const size_t before = setup_.Events("stopped").size();
    const pid_t run = Start(program_, {"--mode=silent"});
    ASSERT_TRUE(setup_.WaitFor("holding", before + 1, std::chrono::seconds(120))) << Log();
    const pid_t tool = static_cast<pid_t>(setup_.Events("holding").back()["pid"].asInt64());
    ASSERT_EQ(kill(run, signal), 0);
    const Ended ended = Finish(run);

    EXPECT_EQ(ended.status, 215) << ended.output;
    EXPECT_NE(ended.output.find("Installation cancelled.\n"), std::string::npos) << ended.output;
    EXPECT_EQ(ended.output.find("Installation successful."), std::string::npos) << ended.output;
    EXPECT_EQ(ended.output.find("Installation failed"), std::string::npos) << ended.output;
    // The tool was told to end and is gone: no orphan goes on installing.
    ASSERT_EQ(setup_.Events("stopped").size(), before + 1);
    EXPECT_EQ(setup_.Events("stopped").back()["signal"].asInt(), SIGTERM);
    EXPECT_NE(kill(tool, 0), 0);
    EXPECT_EQ(SetupRuns().back(), SetupArgv("PRDA"));  // PRDB never started
    const std::string log = Log();
    EXPECT_NE(log.find("Signal " + std::to_string(signal) + " received: ending the run"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("the set-up tool for " + root_ / "Downloads/products/PRDA/driver.xml" +
                       " was stopped"),
              std::string::npos);
    EXPECT_NE(log.find("Performing operations for state: TERMINATE_ZEQ"), std::string::npos);
    EXPECT_NE(log.find("*** Workflow end."), std::string::npos);
    EXPECT_FALSE(NelvoUtils::IsSystemLevelMutexLocked(InstallationLockId::kBootstrapper));
    testsupport::WriteFile(LogPath(), "");
    std::filesystem::remove_all(root_ / "opt");  // the next run installs again
  }
}

// Runs whose disk or log folder is not what a run expects: a tmpfs of the
// test's own in a mount namespace of its own, full or read-only, as even a
// root run meets it.
using SilentInstallOnMountsTest = testsupport::WithOwnMounts<SilentInstallTest>;

// A target the library cannot write fails the install with the library's
// status for it, and nothing the next run would take for an installed client
// is left.
TEST_F(SilentInstallOnMountsTest, ATargetThatCannotBeWrittenFailsTheRunWithTheLibrarysCode) {
  struct Case {
    const char* name;
    bool readOnly;
    int status;
  } cases[] = {{"full", false, 23}, {"read-only", true, 44}};
  const std::string client = testbed::DesktopClientBundle(root_.path()) + "/Contents/MacOS/Vandry";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Room for the bundle's folders and property list, not for its program.
    testsupport::TmpfsMount applications(root_ / "opt", 64, c.readOnly);
    ASSERT_TRUE(applications.mounted()) << std::strerror(errno);
    testbed::WriteClientInstallScript(client_, root_ / "staging/Vandry", root_ / "qfx.script",
                                      root_.path());
    const Ended ended = Run(program_, {"--mode=silent"});
    EXPECT_EQ(ended.status, c.status) << ended.output;
    EXPECT_NE(ended.output.find("Installation failed with error code: " + std::to_string(c.status) +
                                "\n"),
              std::string::npos)
        << ended.output;
    EXPECT_EQ(ended.output.find("Installation successful."), std::string::npos);
    EXPECT_NE(
        Log().find("The library ended the installation with status " + std::to_string(c.status)),
        std::string::npos)
        << Log();
    EXPECT_FALSE(testsupport::Inspect(client).exists);
    EXPECT_FALSE(testsupport::Inspect(testbed::DesktopClientBundle(root_.path())).exists);
    EXPECT_TRUE(SetupRuns().empty());
  }
}

// Without a log folder it can write, the run says so once and installs.
TEST_F(SilentInstallOnMountsTest, ALogFolderThatCannotBeWrittenIsNamedOnceAndTheRunGoesOn) {
  testsupport::TmpfsMount logs(home_ + "/.local/state", 16, true);
  ASSERT_TRUE(logs.mounted()) << std::strerror(errno);
  testbed::WriteClientInstallScript(client_, root_ / "staging/Vandry", root_ / "qfx.script",
                                    root_.path());
  const Ended ended = Run(program_, {"--mode=silent"});
  EXPECT_EQ(ended.status, 0) << ended.output;
  EXPECT_NE(ended.output.find("\nInstallation successful.\n"), std::string::npos) << ended.output;
  const std::string notice = "The installer's log cannot be written in " + home_ +
                             "/.local/state/Vandry/TVD: running without a log.\n";
  EXPECT_EQ(ended.errors, notice);
  EXPECT_FALSE(testsupport::Inspect(LogPath()).exists);
  EXPECT_TRUE(testsupport::Inspect(testbed::DesktopClientBundle(root_.path())).exists);
}

// Another local user who makes the bootstrapper lock's set first, and leaves
// it taken for good, stops no silent run: root's lock is a set of root's own,
// and one somebody else made under its key is removed.
TEST_F(SilentInstallTest, ALockSetAnotherUserMadeFirstStopsNoRun) {
  testbed::WriteClientInstallScript(client_, root_ / "staging/Vandry", root_ / "qfx.script",
                                    root_.path());
  const key_t key = ftok((root_ / "tmp").c_str(), InstallationLockId::kBootstrapper);
  ASSERT_NE(key, -1);
  ASSERT_EQ(testsupport::RunAsUser(65533,
                                   [key] {
                                     const int set = semget(key, 1, IPC_CREAT | IPC_EXCL | 0600);
                                     return set >= 0 && semctl(set, 0, SETVAL, 0) == 0 ? 0 : 1;
                                   }),
            0);
  const Ended ended = Run(program_, {"--mode=silent"});
  EXPECT_EQ(ended.status, 0) << ended.output << Log();
  EXPECT_NE(ended.output.find("\nInstallation successful.\n"), std::string::npos) << ended.output;
  semid_ds facts{};
  ASSERT_EQ(semctl(semget(key, 0, 0), 0, IPC_STAT, &facts), 0);
  EXPECT_EQ(facts.sem_perm.cuid, 0u);
  EXPECT_EQ(facts.sem_perm.mode & 0777, 0600u);
}

// The event services fail every event (503), or take each request and never
// answer: the analytics are lost, the installation is not. The run ends as
// it would with the services well; its end gives the events it still holds
// one bound of 20 s, the send in flight included, where each of the two
// services' time-out and retry held it for a minute.
TEST_F(SilentInstallTest, EventServicesThatFailOrNeverAnswerNeitherFailNorHoldTheRun) {
  const struct {
    const char* name;
    const char* fault;
  } cases[] = {{"failing", R"({"status": 503})"},
               {"silent", R"({"faults": {"delay_headers_ms": 600000}})"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json::Value fault = testbed::ParseJson(c.fault);
    ASSERT_NO_FATAL_FAILURE(StartServices([&](Json::Value& scenario) {
      for (Json::Value& route : scenario["routes"]) {
        const std::string service = route["service"].asString();
        if (service == "hosted_events" || service == "ingest") {
          for (const std::string& key : fault.getMemberNames())
            route[key] = fault[key];
        }
      }
    }));
    std::filesystem::remove_all(testbed::DesktopClientBundle(root_.path()));
    testbed::WriteClientInstallScript(client_, root_ / "staging/Vandry", root_ / "qfx.script",
                                      root_.path());
    const auto started = std::chrono::steady_clock::now();
    const Ended ended = Run(program_, {"--mode=silent"});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(ended.status, 0) << ended.output;
    EXPECT_NE(ended.output.find("\nInstallation successful.\n"), std::string::npos) << ended.output;
    EXPECT_TRUE(testsupport::Inspect(testbed::DesktopClientBundle(root_.path())).exists);
    // The bound, and ten times the run's own work (under 1 s; 2.5 s under a
    // sanitizer).
    EXPECT_LT(took, std::chrono::seconds(45));
  }
  EXPECT_NE(Log().find("The event service has not answered in the time given"), std::string::npos);
}

// The host's release against the least a pre-delivered layout runs on
// (10.7): one older ends the run with the incompatible system's code before
// anything is loaded or installed; one whose release names no number
// ("rolling") cannot be compared and does not stop the run.
TEST_F(SilentInstallTest, AnOlderSystemEndsTheRunBeforeAnythingIsInstalled) {
  const struct {
    const char* versionId;
    int status;
  } cases[] = {{"10.6.8", 21}, {"rolling", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.versionId);
    testsupport::WriteFile(root_ / "etc/os-release",
                           std::string("ID=x\nVERSION_ID=\"") + c.versionId + "\"\n");
    testbed::WriteClientInstallScript(client_, root_ / "staging/Vandry", root_ / "qfx.script",
                                      root_.path());
    const Ended ended = Run(program_, {"--mode=silent"});
    EXPECT_EQ(ended.status, c.status) << ended.output;
    const bool refused = c.status != 0;
    EXPECT_EQ(ended.output.find("Installation failed with error code: 21\n") != std::string::npos,
              refused)
        << ended.output;
    EXPECT_EQ(ended.output.find("Installation successful.") != std::string::npos, !refused)
        << ended.output;
    EXPECT_EQ(testsupport::Inspect(testbed::DesktopClientBundle(root_.path())).exists, !refused);
  }
  // Only the run on the newer-looking host reached the library and the
  // layout's products.
  EXPECT_EQ(SetupRuns(),
            (std::vector<std::vector<std::string>>{SetupArgv("PRDA"), SetupArgv("PRDB")}));
}

// A layout whose products list cannot be read fails before anything is installed: it would
// otherwise install none of its products and call that a success.
TEST_F(SilentInstallTest, AnUnreadableProductsListFailsTheRun) {
  testsupport::WriteFile(root_ / "Downloads/products/products.xml", "<Products><Product>");
  testbed::WriteClientInstallScript(client_, root_ / "staging/Vandry", root_ / "qfx.script",
                                    root_.path());
  const Ended ended = Run(program_, {"--mode=silent"});
  EXPECT_EQ(ended.status, 42) << ended.output;
  EXPECT_NE(ended.output.find("Installation failed with error code: 42\n"), std::string::npos)
      << ended.output;
  EXPECT_EQ(ended.output.find("Installation successful."), std::string::npos);
  EXPECT_NE(Log().find("Unreadable product.xml at "), std::string::npos);
  EXPECT_FALSE(testsupport::Inspect(testbed::DesktopClientBundle(root_.path())).exists);
  EXPECT_TRUE(SetupRuns().empty());
}

}  // namespace
