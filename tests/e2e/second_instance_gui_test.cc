// A second copy of the installer started while the first waits on its
// welcome page, both windowed on one display and on one machine (their
// system-wide locks and the pipe they meet on lie under the same root). Each
// copy has a console user's home of its own, so each keeps its own transcript.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/lock_sets.h"
#include "platform/spawn.h"
#include "testbed/fixtures/installer_bundle_fixture.h"
#include "testbed/fixtures/installer_scenario.h"
#include "testbed/server/maker_services_process.h"
#include "testbed/support/build_paths.h"
#include "testbed/support/test_support.h"
#include "testbed/support/virtual_display.h"

namespace {

// The bound of every wait: far above the work on a loaded machine.
constexpr std::chrono::seconds kBound{120};

std::string ReadIfThere(const std::string& path) {
  return testsupport::Inspect(path).exists ? testsupport::ReadFile(path) : "";
}

// The `data` of the ingest events of subtype "installer-running" the
// services recorded.
std::vector<Json::Value> InstallerRunningEvents(const std::string& record) {
  std::vector<Json::Value> found;
  for (const Json::Value& request : testbed::ReadRequestRecord(record)) {
    if (request["path"].asString() != "/ingest/")
      continue;
    Json::Value body;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(request["body"].asString());
    if (!Json::parseFromStream(builder, in, &body, &errors))
      continue;
    for (const Json::Value& event : body["events"]) {
      if (event["data"]["event.subtype"].asString() == "installer-running")
        found.push_back(event["data"]);
    }
  }
  return found;
}

class SecondInstanceTest : public ::testing::Test, protected testbed::InstallerBundleFixture {
 protected:
  SecondInstanceTest() : InstallerBundleFixture(build_paths::kInstallerBundle) {}

  void SetUp() override {
    ASSERT_FALSE(display_.name().empty()) << "no display";
    LogDebugLines();
    const std::string services = root_ / "services";
    services_ = std::make_unique<testbed::MakerServices>(
        testbed::WriteServicesScenario(
            services, {.windowed = true,
                       .deploymentFile = std::string(build_paths::kInstallerBundle) +
                                         "/Contents/Resources/kvl_deployment.json"}),
        services + "/errors.txt");
    ASSERT_NE(services_->port(), 0) << testsupport::ReadFile(services + "/errors.txt");
    origin_ = "https://127.0.0.1:" + std::to_string(services_->port());
    // No answer for the welcome page: the first copy waits there.
    program_ = testbed::MakeTestBundle(
        build_paths::kInstallerBundle, root_ / "Downloads",
        {.services = origin_, .originsAtServices = true, .autopilotJson = R"({"answers": {}})"});
    mkdir((root_ / "cache").c_str(), 0755);
    // The waits of the lock and of the pipe's connection at their real length:
    // scaled down, the second copy's connection would race the first's answer.
    timeScale_ = "1";
    plainUser_ = true;
    extraEnvironment_ = {"DISPLAY=" + display_.name(),
                         "HOME=" + home_,
                         "XDG_CACHE_HOME=" + root_ / "cache",
                         "XDG_DATA_HOME=" + root_ / "user-data",
                         "GDK_BACKEND=x11",
                         "NO_AT_BRIDGE=1",
                         "VANDRY_EXTRA_CA_FILE=" + testbed::CaFile()};
  }

  void TearDown() override {
    if (second_ > 0) {
      kill(second_, SIGKILL);
      waitpid(second_, nullptr, 0);
    }
    services_.reset();
    coretest::RemoveInstallationLockSets(root_ / "tmp");
  }

  // Starts the first copy and waits until its page shows the welcome screen.
  pid_t StartFirstOnItsWelcomePage() {
    const pid_t pid = Start(program_, {});
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] { return Log().find("messageFromNative: showWelcomeScreen") != std::string::npos; },
        kBound))
        << Log();
    return pid;
  }

  // Starts `program` as a second copy whose console user's home is
  // ROOT/second, its output in ROOT/second-output.txt.
  void StartSecond(const std::string& program) {
    secondHome_ = root_ / "second";
    mkdir(secondHome_.c_str(), 0755);
    // Trace lines: what the native side sends the page, with its data.
    testsupport::WriteFile(secondHome_ + "/.local/state/KEP.trace", "");
    platform::SpawnRequest request;
    request.argv = {program};
    std::vector<std::string> environment = Environment();
    for (std::string& entry : environment) {
      if (entry.rfind("VANDRY_TEST_CONSOLE_USER=", 0) == 0)
        entry = "VANDRY_TEST_CONSOLE_USER=65534:65534:vandry-test-nobody:" + secondHome_;
      else if (entry.rfind("HOME=", 0) == 0)
        entry = "HOME=" + secondHome_;
    }
    request.environment = environment;
    const std::string output = root_ / "second-output.txt";
    platform::UniqueFd out(open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    request.stdoutFd = out.get();
    second_ = platform::StartProcess(request).value_or(-1);
    ASSERT_GT(second_, 0);
  }

  // The second copy's exit status once it ended by itself within the bound,
  // else nothing (it is then stopped).
  std::optional<int> SecondsEnd() {
    int status = 0;
    const bool ended = testsupport::WaitUntil(
        [&] { return waitpid(second_, &status, WNOHANG) == second_; }, kBound);
    second_ = -1;
    if (!ended)
      return std::nullopt;
    return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::optional<int>(-1);
  }

  std::string SecondLog() const {
    return ReadIfThere(secondHome_ + "/.local/state/Vandry/TVD/KEP.log");
  }

  testsupport::VirtualDisplay display_;
  std::unique_ptr<testbed::MakerServices> services_;
  std::string origin_, program_, secondHome_;
  pid_t second_ = -1;
};

TEST_F(SecondInstanceTest, ASecondCopyForTheSameProductBringsTheFirstForwardAndEndsQuietly) {
  const pid_t first = StartFirstOnItsWelcomePage();
  ASSERT_FALSE(HasFailure());

  StartSecond(program_);
  const std::optional<int> secondStatus = SecondsEnd();
  const bool shown = testsupport::WaitUntil(
      [&] {
        return Log().find("messageFromNative: showSameInstallerAlreadyRunningExperience") !=
               std::string::npos;
      },
      kBound);
  // The first copy is still up, on its way to being ended by the test.
  EXPECT_EQ(kill(first, 0), 0);
  kill(first, SIGTERM);
  Finish(first);
  const std::string firstLog = Log();
  const std::string secondLog = SecondLog();

  ASSERT_TRUE(secondStatus) << secondLog;
  EXPECT_EQ(*secondStatus, 0) << secondLog;
  EXPECT_TRUE(shown) << firstLog;
  // The second copy handed over through the pipe and showed no dialog.
  EXPECT_NE(secondLog.find("Failed to acquire Bootstrapper Lock"), std::string::npos) << secondLog;
  EXPECT_NE(secondLog.find("Performing operations for state: TERMINATE_ZEQ"), std::string::npos);
  EXPECT_EQ(secondLog.find("messageFromNative: showErrorAlert"), std::string::npos) << secondLog;
  EXPECT_EQ(secondLog.find("SHOW_WELCOME_SCREEN"), std::string::npos) << secondLog;
  EXPECT_NE(firstLog.find("Inside handleFocusMessage"), std::string::npos) << firstLog;

  const std::vector<Json::Value> events = InstallerRunningEvents(root_ / "services/requests.jsonl");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event.value"].asString(), "same-product");
}

TEST_F(SecondInstanceTest, ACopyForAnotherProductShowsAnotherInstallerIsRunning) {
  const std::string other =
      testbed::MakeTestBundle(build_paths::kInstallerBundle, root_ / "Other",
                              {.services = origin_, .sapCode = "PRDB", .originsAtServices = true});
  const pid_t first = StartFirstOnItsWelcomePage();
  ASSERT_FALSE(HasFailure());

  StartSecond(other);
  const bool errorShown = testsupport::WaitUntil(
      [&] { return SecondLog().find("messageFromNative: showErrorAlert") != std::string::npos; },
      kBound);
  // The error waits for its answer: the second copy is still up.
  EXPECT_EQ(kill(second_, 0), 0);
  kill(second_, SIGTERM);
  const std::optional<int> secondStatus = SecondsEnd();
  kill(first, SIGTERM);
  Finish(first);
  const std::string firstLog = Log();
  const std::string secondLog = SecondLog();

  ASSERT_TRUE(errorShown) << secondLog;
  EXPECT_TRUE(secondStatus) << secondLog;
  EXPECT_NE(secondLog.find("Other Installer of different product is running"), std::string::npos)
      << secondLog;
  const size_t sent = secondLog.find("Sending error message to UI message: showErrorAlert");
  ASSERT_NE(sent, std::string::npos) << secondLog;
  const std::string line = secondLog.substr(sent, secondLog.find('\n', sent) - sent);
  // Error 81 with its message, and a retry offered.
  for (const char* part :
       {R"("errorCode":"81")", R"("errorType":"vdq.error.init.anotherInstallerRunning")",
        R"("primaryButtonStr":"retry")"})
    EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
  // The first copy was not disturbed: it kept its welcome page.
  EXPECT_EQ(firstLog.find("showSameInstallerAlreadyRunningExperience"), std::string::npos);

  const std::vector<Json::Value> events = InstallerRunningEvents(root_ / "services/requests.jsonl");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event.value"].asString(), "different-product");
  EXPECT_EQ(events[0]["event.error_code"].asString(), "81");
  EXPECT_EQ(events[0]["event.error_desc"].asString(), "SVDC");
}

}  // namespace
