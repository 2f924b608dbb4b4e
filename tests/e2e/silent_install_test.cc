// Silent installations from a pre-delivered layout, run by the real program
// against maker-services on loopback and the doubles of the maker's programs:
// the helper tool and the authorization command, the package-install library
// and the desktop client it lays down, and the Setup tool that installs the
// layout's products.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/testing/lock_sets.h"
#include "platform/machine_names.h"
#include "testbed/fixtures/installer_bundle_fixture.h"
#include "testbed/fixtures/installer_scenario.h"
#include "testbed/fixtures/recorded_doubles.h"
#include "testbed/server/maker_services_process.h"
#include "testbed/server/test_certificates.h"
#include "testbed/support/test_support.h"

namespace {

using testbed::Ended;

bool Has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

class SilentInstallTest : public ::testing::Test, protected testbed::InstallerBundleFixture {
 protected:
  SilentInstallTest() : InstallerBundleFixture(VANDRY_INSTALLER_BUNDLE) {}
  using InstallerBundleFixture::Run;

  void SetUp() override {
    // The run's installation locks key on ROOT/tmp, and so do the doubles'.
    platform::SetMachineWidePrefixForTesting(root_.path());
    const std::string services = root_ / "services";
    services_ = std::make_unique<testbed::MakerServices>(testbed::WriteServicesScenario(services),
                                                         services + "/errors.txt");
    ASSERT_NE(services_->port(), 0) << testsupport::ReadFile(services + "/errors.txt");
    origin_ = "https://127.0.0.1:" + std::to_string(services_->port());
    program_ = testbed::MakeTestBundle(VANDRY_INSTALLER_BUNDLE, root_ / "Downloads",
                                       {.services = origin_});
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

  void TearDown() override {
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

}  // namespace
