// The program that ships has no test hooks: every test-only variable, and the
// deployment settings' test variables, are ignored by a build without them,
// while the build the tests use obeys them.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/spawn.h"
#include "testbed/fixtures/disk_image_fixture.h"
#include "testbed/support/build_paths.h"
#include "testbed/support/test_support.h"

// Runs a probe program and the installer itself, each as a build with hooks and a build without,
// under one environment that sets the test variables, and compares what the two builds report or
// do. The fixture first lays out a disk image, a mount table that names it, a shell script for the
// image tool, and the files some variables point to. Environment() turns those paths into
// variables, so it is of use only after SetUp() has filled them. The script's log is shared by
// successive probes and must be emptied between them for its content to tell which build called
// the tool.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Goes into the image as its product details and is later compared whole with the extracted file,
// so an extraction that reformats the JSON fails the test.
const char kJson[] = R"({"sapcode": "SVDC", "environment": "stage", "version": "1.2"})";
const char kDefaultClientId[] = "cub_kpwmiu6";

class TestHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Programs run as nobody must reach the test's folders.
    ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
    // Account 65534 is the one the installer runs as below; with mode 0700 it needs to own its
    // home to write there.
    home_ = root_ / "home";
    ASSERT_EQ(mkdir(home_.c_str(), 0700), 0);
    ASSERT_EQ(chown(home_.c_str(), 65534, 65534), 0);
    volume_ = root_ / "media/Vandry Installer";
    image_ = root_ / "downloads/Vandry.dmg";
    testbed::DiskImageLayout layout;
    layout.productDetailsJson = kJson;
    ASSERT_TRUE(testbed::WriteDiskImage(image_, layout));
    fs::create_directories(volume_);
    mounts_.AddImageMount(volume_, image_);
    tool_ = root_ / "image-tool";
    toolLog_ = root_ / "image-tool.log";
    // The script appends its arguments as one line per call, so a second call would show as a
    // second line. The single quotes keep a log path with spaces in one piece.
    testsupport::WriteFile(tool_, "#!/bin/sh\necho \"$@\" >> '" + toolLog_ + "'\n");
    chmod(tool_.c_str(), 0755);
    caFile_ = root_ / "extra-ca.pem";
    // The text is no certificate: the test compares only the path the probe reports.
    testsupport::WriteFile(caFile_, "not read");
    deployment_ = root_ / "deployment.json";
    testsupport::WriteFile(deployment_, R"({"defaultClientId": "from-the-variable"})");
  }

  // This process's environment without the elevation hints (so the real
  // console user is what the host finds) and without a sanitized run's
  // slowdown (so the time scale reported is the one set), and every test-only
  // variable.
  std::vector<std::string> Environment() const {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      // rfind with position 0 matches only at the start of the entry, and the "=" in the prefix
      // spares longer names: "SUDO_UID=0" is dropped, "SUDO_UID_X=0" is kept.
      if (text.rfind("SUDO_UID=", 0) != 0 && text.rfind("PKEXEC_UID=", 0) != 0 &&
          text.rfind("VANDRY_TEST_SLOWDOWN=", 0) != 0)
        environment.push_back(text);
    }
    // The bare literals are wrapped in std::string because the braced list needs one element type.
    for (const std::string& variable : {
             "VANDRY_TEST_ROOT=" + root_.path(),
             "VANDRY_TEST_MACHINE_WIDE_PREFIX=" + root_.path(),
             "VANDRY_TEST_CONSOLE_USER=65534:65534:vandry-test-nobody:" + home_,
             std::string("VANDRY_TEST_PLAIN_USER=1"),
             std::string("VANDRY_TEST_TIME_SCALE=0.01"),
             "VANDRY_TEST_MOUNT_TABLE=" + mounts_.mountTablePath(),
             "VANDRY_TEST_BLOCK_DEVICES=" + mounts_.blockDeviceFolder(),
             "VANDRY_TEST_DISK_IMAGE_TOOL=" + tool_,
             "VANDRY_EXTRA_CA_FILE=" + caFile_,
             std::string("VANDRY_QEV_STAGE_HOST=events.variable.test"),
             std::string("VANDRY_INGEST_PRODUCTION_HOST=ingest.variable.test"),
             "VANDRY_KVL_DEPLOYMENT_FILE=" + deployment_,
         })
      environment.push_back(variable);
    return environment;
  }

  // Runs the program on the volume and returns its "name=value" output lines as a map. A failed
  // run is recorded without stopping the test; a fact that is absent then makes the caller's at()
  // throw, which also fails the test.
  std::map<std::string, std::string> Probe(const std::string& program) {
    platform::SpawnRequest request;
    request.argv = {program, volume_};
    request.environment = Environment();
    std::string out, err;
    const std::optional<platform::ProcessExit> exit =
        platform::RunProcessCapturing(request, out, err);
    EXPECT_TRUE(exit && exit->Succeeded()) << out;
    std::map<std::string, std::string> facts;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      // Splits at the first "=" only, so a value may hold more of them: "time_scale=0.010000"
      // gives "time_scale" and "0.010000". Lines without one are skipped, and a repeated name
      // keeps its last value.
      const size_t equals = line.find('=');
      if (equals != std::string::npos)
        facts[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return facts;
  }

  // A log that does not exist reads as empty, so both mean that the tool was not called.
  std::string ToolCalls() const {
    return testsupport::Inspect(toolLog_).exists ? testsupport::ReadFile(toolLog_) : "";
  }

  // Must stay declared before mounts_, whose initializer reads its path; members are built in the
  // order of declaration.
  testsupport::TempDir root_;
  testbed::MountTableFixture mounts_{root_.path()};
  std::string home_, volume_, image_, tool_, toolLog_, caFile_, deployment_;
};

TEST_F(TestHooksTest, OnlyTheBuildWithHooksObeysTheTestVariables) {
  const std::map<std::string, std::string> hooked = Probe(build_paths::kHookProbe);
  EXPECT_EQ(hooked.at("hooks"), "on");
  EXPECT_EQ(hooked.at("root"), root_.path());
  EXPECT_EQ(hooked.at("console_user"), "vandry-test-nobody:" + home_);
  EXPECT_EQ(hooked.at("administrator"), "no");
  EXPECT_EQ(hooked.at("prefix"), root_.path());
  EXPECT_EQ(hooked.at("time_scale"), "0.010000");
  EXPECT_EQ(hooked.at("image_of_volume"), image_);
  EXPECT_EQ(hooked.at("detach"), "yes");
  EXPECT_EQ(ToolCalls(), "detach " + volume_ + "\n");
  EXPECT_EQ(hooked.at("extra_ca"), caFile_);
  EXPECT_EQ(hooked.at("qev_stage_host"), "events.variable.test");
  EXPECT_EQ(hooked.at("ingest_production_host"), "ingest.variable.test");
  EXPECT_EQ(hooked.at("kvl_client_id"), "from-the-variable");

  // Without this, the line from the hooked probe's detach would still be there and be taken for a
  // call by the hook-less one.
  testsupport::WriteFile(toolLog_, "");
  const std::map<std::string, std::string> plain = Probe(build_paths::kHookProbeWithoutHooks);
  EXPECT_EQ(plain.at("hooks"), "off");
  EXPECT_EQ(plain.at("root"), "/");
  // The real console user differs between machines, so only the absence of the test's home is
  // checked.
  EXPECT_EQ(plain.at("console_user").find(home_), std::string::npos) << plain.at("console_user");
  // The hook-less answer follows the account running the test, while the hooked one must be "no"
  // even for root.
  EXPECT_EQ(plain.at("administrator"), geteuid() == 0 ? "yes" : "no");
  EXPECT_EQ(plain.at("prefix"), "");
  EXPECT_EQ(plain.at("time_scale"), "1.000000");
  EXPECT_EQ(plain.at("image_of_volume"), "none");
  // The real detach tool found nothing attached there; the test's tool never ran.
  EXPECT_EQ(plain.at("detach"), "no");
  EXPECT_EQ(ToolCalls(), "");
  EXPECT_EQ(plain.at("extra_ca"), "");
  EXPECT_EQ(plain.at("qev_stage_host"), "hsmessaging-stage.talvo.example");
  EXPECT_EQ(plain.at("ingest_production_host"), "ingest.talvo.example");
  EXPECT_EQ(plain.at("kvl_client_id"), kDefaultClientId);
}

// The real program, run as an unprivileged account so that the hook-less one,
// which acts on the real machine, can change nothing there: asked to extract
// the product data of the image the test's mount table shows it came from.
TEST_F(TestHooksTest, TheInstallerWithoutHooksActsOnTheRealMachine) {
  if (geteuid() != 0)
    GTEST_SKIP() << "runs the programs as another account, which needs root";
  const std::string out = root_ / "out";
  ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
  ASSERT_EQ(chown(out.c_str(), 65534, 65534), 0);
  // The bundle lies inside the volume so that the program's own path leads, through the test's
  // mount table, to the image.
  const std::string bundle = volume_ + "/Vandry Installer.app";
  fs::copy(build_paths::kInstallerBundle, bundle, fs::copy_options::recursive);
  const std::string hooked = bundle + "/Contents/MacOS/vandry-installer";
  // Put beside the hooked program in the same bundle, so that the two runs differ in the build and
  // not in the location.
  const std::string plain = bundle + "/Contents/MacOS/vandry-installer-without-hooks";
  fs::copy_file(build_paths::kInstallerWithoutHooks, plain);

  struct Case {
    std::string program;
    bool obeys;
  };
  // The hooked case goes first: its success shows that the image and the mount table work, so the
  // other's failure is not due to a broken layout.
  for (const Case& c : {Case{hooked, true}, Case{plain, false}}) {
    SCOPED_TRACE(c.program);
    // Each case has its own output file, or the hooked run's result would be found when the
    // hook-less one is checked.
    const std::string output = out + (c.obeys ? "/hooked.json" : "/plain.json");
    platform::SpawnRequest request;
    request.argv = {c.program, "--extractEmbeddedData=1", "--outputPath=" + output};
    request.environment = Environment();
    request.user = platform::UserAccount{65534, 65534, "nobody", home_};
    std::string stdoutText, stderrText;
    const std::optional<platform::ProcessExit> exit =
        platform::RunProcessCapturing(request, stdoutText, stderrText);
    ASSERT_TRUE(exit && exit->exited);
    const std::string log = home_ + "/.local/state/Vandry/TVD/KEP.log";
    if (c.obeys) {
      EXPECT_EQ(exit->code, 0) << stdoutText;
      EXPECT_EQ(testsupport::ReadFile(output), kJson);
    } else {
      EXPECT_NE(exit->code, 0);
      EXPECT_EQ(stdoutText, "Embedded data not found.");
      EXPECT_FALSE(testsupport::Inspect(output).exists);
      EXPECT_FALSE(testsupport::Inspect(log).exists);
    }
  }
}

}  // namespace
