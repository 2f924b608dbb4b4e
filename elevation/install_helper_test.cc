// The Install Helper's launch and handshake against its double, a second
// process that speaks the helper's side of the pipe.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "api/testing/fake_application_context.h"
#include "elevation/elevation_manager.h"
#include "elevation/install_helper_interface.h"
#include "nelvoutils/comm_bridge.h"
#include "nelvoutils/log_levels.h"
#include "pdm/validator_base.h"
#include "platform/executable_path.h"
#include "platform/host_root.h"
#include "platform/machine_names.h"
#include "platform/timing.h"
#include "platform/timing_testing.h"
#include "testbed/fixtures/recorded_doubles.h"
#include "testbed/signing/signing.h"
#include "testbed/support/log_capture.h"
#include "testbed/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using Scenario = testbed::InstallHelperDouble::Scenario;
using Strings = std::vector<std::string>;

class InstallHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetRootForTesting(root_.path());
    platform::SetMachineWidePrefixForTesting(root_.path());
    mkdir((root_ / "tmp").c_str(), 0700);
    // The installer lies in ROOT/Downloads: the first place looked at is ROOT.
    const std::string bundle = root_ / "Downloads/Vandry Installer.app";
    testsupport::WriteFile(bundle + "/Contents/Info.plist", "<plist/>");
    testsupport::WriteFile(bundle + "/Contents/MacOS/vandry-installer", "program");
    // The helper's signature is checked against the bundle's anchor.
    std::filesystem::create_directories(bundle + "/Contents/Resources");
    std::filesystem::copy_file(testbed::MakerRootPath(),
                               bundle + "/Contents/Resources/code_signing_anchor.pem");
    platform::SetExecutablePathForTesting(bundle + "/Contents/MacOS/vandry-installer");
    // The helper's two minutes to start and connect are 12 s: a loaded
    // machine can take a second to start a process.
    platform::Timing::SetScaleForTesting(0.1);
    InstallHelperInterface::createCommBridge(bridge_);
  }
  void TearDown() override {
    InstallHelperInterface::destroyCommBridge(bridge_);
    InstallHelperInterface::setValidatorMakerForTesting(nullptr);
    platform::SetExecutablePathForTesting("");
    platform::SetRootForTesting("");
    platform::SetMachineWidePrefixForTesting("");
    platform::Timing::SetScaleForTesting(1);
  }

  std::string FirstFolder() const { return root_.path(); }
  std::string CommonFolder() const { return root_ / "var/lib/Talvo/Talvo Desktop Common"; }
  std::string Fifo(const std::string& name) const {
    return platform::MachineWideName("/tmp/" + name);
  }
  // The warnings of the two classes, in order (the bridge's own lines aside).
  static Strings Warnings() {
    Strings warnings;
    for (const testsupport::LogCapture::Line& line : testsupport::LogCapture::snapshot()) {
      if (line.level == nelvo::kLogWarn && (line.subComponent == "InstallHelperInterface" ||
                                            line.subComponent == "ElevationManager"))
        warnings.push_back(line.message);
    }
    return warnings;
  }

  testsupport::TempDir root_;
  testsupport::LogCapture log_;
  testbed::InstallHelperDouble helper_{root_ / "helper.jsonl"};
  CommBridge* bridge_ = nullptr;
};

// The whole road: the child starts the helper, authenticates over a pipe of
// its own and re-points it; the parent then authenticates on the target pipe
// and keeps that bridge for the REINITs that follow.
TEST_F(InstallHelperTest, ChildLaunchRepointsTheHelperAndTheParentKeepsItsBridge) {
  const std::string path = helper_.Install(FirstFolder(), {});
  ASSERT_TRUE(ElevationManager::launchInstallHelper(bridge_, "TARGET-PIPE"));
  EXPECT_FALSE(bridge_->isInitialized());
  EXPECT_TRUE(testsupport::LogCapture::contains("Install Helper Path is " + path));

  ASSERT_TRUE(helper_.WaitFor("reinit"));
  std::vector<Json::Value> started = helper_.Events("started");
  ASSERT_EQ(started.size(), 1u);
  ASSERT_EQ(started[0]["argv"].size(), 1u);
  std::smatch uuid;
  const std::string argument = started[0]["argv"][0].asString();
  ASSERT_TRUE(std::regex_match(
      argument, uuid,
      std::regex("--pipename=([0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12})")));
  const std::string handshakePipe = uuid[1];

  std::vector<Json::Value> auth = helper_.Events("auth");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0]["pipe"].asString(), handshakePipe);
  EXPECT_EQ(auth[0]["packetType"].asInt(), 10);
  EXPECT_EQ(auth[0]["packetId"].asInt(), 0xffff);
  EXPECT_TRUE(std::regex_match(auth[0]["token"].asString(), std::regex("[0-9a-f]{32}")));
  EXPECT_TRUE(std::regex_match(auth[0]["token2"].asString(), std::regex("[0-9a-f]{64}")));
  EXPECT_TRUE(auth[0]["tokenValid"].asBool());
  EXPECT_TRUE(auth[0]["token2Valid"].asBool());
  EXPECT_EQ(auth[0]["pid"].asString(), std::to_string(getpid()));
  EXPECT_TRUE(auth[0]["pidValid"].asBool());
  std::vector<Json::Value> reinit = helper_.Events("reinit");
  EXPECT_EQ(reinit[0]["pipe"].asString(), handshakePipe);
  EXPECT_EQ(reinit[0]["pipeName"].asString(), "TARGET-PIPE");

  // The helper made the target pipe private to the parent's user (here the
  // test runner's).
  ASSERT_TRUE(helper_.WaitFor("pipeMade"));
  for (const char* side : {"_IN", "_OUT"}) {
    testsupport::FileFacts facts = testsupport::Inspect(Fifo(std::string("TARGET-PIPE") + side));
    EXPECT_TRUE(facts.exists) << side;
    EXPECT_EQ(facts.mode, 0600u) << side;
    EXPECT_EQ(facts.uid, static_cast<uid_t>(helper_.Events("pipeMade")[0]["owner"].asInt64()));
  }

  CommBridge* parent = nullptr;
  InstallHelperInterface::createCommBridge(parent);
  ASSERT_TRUE(InstallHelperInterface::handshake(parent, "TARGET-PIPE"));
  EXPECT_TRUE(parent->isInitialized());
  ASSERT_EQ(helper_.Events("auth").size(), 2u);
  EXPECT_EQ(helper_.Events("auth")[1]["pipe"].asString(), "TARGET-PIPE");
  EXPECT_EQ(helper_.Events("sentSync").size(), 2u);

  // An empty name sends nothing: the next REINIT the helper sees is the real one.
  EXPECT_FALSE(InstallHelperInterface::sendReinit(parent, ""));
  EXPECT_TRUE(InstallHelperInterface::sendReinit(parent, "SERVICE-PIPE"));
  ASSERT_TRUE(helper_.WaitFor("reinit", 2));
  EXPECT_EQ(helper_.Events("reinit")[1]["pipeName"].asString(), "SERVICE-PIPE");
  EXPECT_TRUE(helper_.Events("other").empty());
  InstallHelperInterface::destroyCommBridge(parent);
  EXPECT_EQ(parent, nullptr);
  EXPECT_EQ(Warnings(), Strings{});
}

TEST_F(InstallHelperTest, TheCommonFolderIsTheSecondPlaceAndNeitherIsAWarning) {
  const std::string second = CommonFolder() + "/ElevationManager/Talvo Installer";
  EXPECT_FALSE(ElevationManager::launchInstallHelper(bridge_, "TARGET-PIPE"));
  EXPECT_EQ(Warnings(), Strings{"Install Helper does not exists at path '" + second + "'"});

  EXPECT_EQ(helper_.Install(CommonFolder(), {}), second);
  EXPECT_TRUE(ElevationManager::launchInstallHelper(bridge_, "TARGET-PIPE"));
  EXPECT_TRUE(testsupport::LogCapture::contains("Install Helper Path is " + second));
  EXPECT_EQ(helper_.Events("started").size(), 1u);
}

// The child runs as root: a helper is started only where nobody but root can
// have put it, and only when the maker signed it. An installer unpacked into
// a folder below a shared one finds its first place in that shared folder,
// where any user can plant a program; such a helper is passed over for the
// common folder's, and with none there the Install Helper is missing.
TEST_F(InstallHelperTest, OnlyAHelperOfRootsAndSignedByTheMakerIsStarted) {
  const std::string shared = root_ / "shared";
  const std::string bundle = shared + "/Downloads/Vandry Installer.app";
  testsupport::WriteFile(bundle + "/Contents/MacOS/vandry-installer", "program");
  std::filesystem::create_directories(bundle + "/Contents/Resources");
  std::filesystem::copy_file(testbed::MakerRootPath(),
                             bundle + "/Contents/Resources/code_signing_anchor.pem");
  platform::SetExecutablePathForTesting(bundle + "/Contents/MacOS/vandry-installer");
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const std::string planted = helper_.Install(shared, {});
  ASSERT_EQ(chown(planted.c_str(), 65533, 65533), 0);
  const std::string second = CommonFolder() + "/ElevationManager/Talvo Installer";

  EXPECT_FALSE(ElevationManager::launchInstallHelper(bridge_, "TARGET-PIPE"));
  EXPECT_EQ(Warnings(), (Strings{"Passed over the Install Helper at '" + planted + "': " + planted +
                                     " belongs to user 65533",
                                 "Install Helper does not exists at path '" + second + "'"}));
  // Even made root's, a program in a folder others can write is not started.
  ASSERT_EQ(chown(planted.c_str(), 0, 0), 0);
  testsupport::LogCapture::clear();
  EXPECT_FALSE(ElevationManager::launchInstallHelper(bridge_, "TARGET-PIPE"));
  EXPECT_EQ(Warnings().front(), "Passed over the Install Helper at '" + planted + "': " + shared +
                                    " is writable by others");

  // Not signed, or signed by another publisher: passed over all the same.
  ASSERT_EQ(chmod(shared.c_str(), 0755), 0);
  struct Case {
    std::function<void()> sign;
    std::string reason;
  } cases[] = {
      {[&] { std::filesystem::remove(planted + ".p7s"); }, "its signature does not verify"},
      {[&] { testbed::SignFile(planted, testbed::StrangerIdentity()); },
       "it is not signed by the maker: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    c.sign();
    testsupport::LogCapture::clear();
    EXPECT_FALSE(ElevationManager::launchInstallHelper(bridge_, "TARGET-PIPE"));
    ASSERT_FALSE(Warnings().empty());
    EXPECT_EQ(Warnings().front().rfind(
                  "Passed over the Install Helper at '" + planted + "': " + c.reason, 0),
              0u)
        << Warnings().front();
  }
  EXPECT_EQ(helper_.Events("started").size(), 0u);

  // The common folder's helper, root's and signed, is the one started.
  helper_.Install(CommonFolder(), {});
  testsupport::LogCapture::clear();
  EXPECT_TRUE(ElevationManager::launchInstallHelper(bridge_, "TARGET-PIPE"));
  EXPECT_TRUE(testsupport::LogCapture::contains("Install Helper Path is " + second));
  ASSERT_EQ(helper_.Events("started").size(), 1u);
}

// Every way the helper can refuse or fail, one after the other on one bridge:
// each failure closes it, so the next handshake starts clean.
TEST_F(InstallHelperTest, RefusalsAndBrokenAnswersFailTheirStepAndCloseTheBridge) {
  struct Case {
    std::string mode;
    bool launched;
    Strings warnings;  // besides "time out ..." and the launch's own line
  } cases[] = {
      {"estatus-false",
       false,
       {"Install Helper is not elevated", "Validation of AUTH_RESP pkt failed"}},
      {"estatus-FALSE", true, {}},
      {"signstatus-false",
       false,
       {"Install Helper is not genuine", "Validation of AUTH_RESP pkt failed"}},
      {"signstatus-missing", false, {"Validation of AUTH_RESP pkt failed"}},
      {"not-sync", false, {"Validation of SYNC pkt failed!"}},
      // The helper goes away after AUTH: the bridge's packet 4 is the answer.
      {"exit-after-sync", false, {"Validation of AUTH_RESP pkt failed"}},
      {"normal", true, {}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.mode);
    testsupport::LogCapture::clear();
    helper_.Install(FirstFolder(), Scenario{row.mode});
    EXPECT_EQ(ElevationManager::launchInstallHelper(bridge_, "TARGET-" + row.mode), row.launched);
    EXPECT_FALSE(bridge_->isInitialized());
    Strings expected = row.warnings;
    if (!row.launched)
      expected.push_back("Handshake with KOZHelper failed");
    EXPECT_EQ(Warnings(), expected);
  }
}

TEST_F(InstallHelperTest, AFailedSha256DigestLeavesToken2OutAndAuthIsStillSent) {
  class FailingDigest : public talvo::PackageDownloadManager::SHA256Validator {
   public:
    bool getSignatureStringOfData(const uint8_t*, uint32_t, std::string&) const override {
      return false;
    }
  };
  InstallHelperInterface::setValidatorMakerForTesting(
      [](int32_t type) -> std::unique_ptr<talvo::PackageDownloadManager::ValidatorBase> {
        if (type == talvo::PackageDownloadManager::kValidatorMD5)
          return std::make_unique<talvo::PackageDownloadManager::MD5Validator>();
        return std::make_unique<FailingDigest>();
      });
  helper_.Install(FirstFolder(), {});
  EXPECT_TRUE(ElevationManager::launchInstallHelper(bridge_, "TARGET-PIPE"));
  std::vector<Json::Value> auth = helper_.Events("auth");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_FALSE(auth[0]["hasToken2"].asBool());
  EXPECT_TRUE(auth[0]["tokenValid"].asBool());
  EXPECT_EQ(Warnings(), Strings{"getSignatureStringOfData failed! for Type 2 "});

  const std::string message = InstallHelperInterface::buildAuthMessage("abc", "");
  EXPECT_TRUE(std::regex_search(message, std::regex("<msg>\\s*<msgId>AUTH</msgId>\\s*<token>abc</"
                                                    "token>\\s*<pid>" +
                                                    std::to_string(getpid()) + "</pid>\\s*</msg>")))
      << message;
}

// The hour for SYNC is counted from the connection: a SYNC a minute inside it
// passes, none at all fails. The helper's start and connection get their two
// minutes in real time (a loaded machine can take a second to start a
// process); once it has connected the hour is scaled down (the wait reads its
// bound at every poll). The scaled hour races only the double's own scaled
// wait, so a sanitized run keeps it unstretched: the last minute before the
// SYNC stays 180 ms, ten times a packet's way and the 10 ms poll even under
// a sanitizer, and the ten minutes for AUTH_RESP 1.8 s. With no SYNC coming
// nothing races the hour, and it is cut to 1.8 s.
TEST_F(InstallHelperTest, SyncIsAwaitedForAnHour) {
  struct Case {
    Scenario scenario;
    double scale;
    bool launched;
    Strings warnings;
  } cases[] = {
      {Scenario{"normal", 59 * 60 * 1000}, 0.003, true, {}},
      {Scenario{"no-sync"},
       0.0005,
       false,
       {"time out in reading from pipe", "Did not receive SYNC pkt.",
        "Handshake with KOZHelper failed"}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.scenario.mode);
    testsupport::LogCapture::clear();
    const size_t connected = helper_.Events("connected").size();
    platform::SetUnstretchedTimingScaleForTesting(row.scale);  // the double's
    helper_.Install(FirstFolder(), row.scenario);
    platform::Timing::SetScaleForTesting(1);
    auto launch = std::async(std::launch::async, [this, &row] {
      return ElevationManager::launchInstallHelper(bridge_, "TARGET-" + row.scenario.mode);
    });
    ASSERT_TRUE(helper_.WaitFor("connected", connected + 1, std::chrono::minutes(2)));
    platform::SetUnstretchedTimingScaleForTesting(row.scale);
    EXPECT_EQ(launch.get(), row.launched);
    EXPECT_EQ(Warnings(), row.warnings);
    EXPECT_FALSE(bridge_->isInitialized());
  }
}

// A run that ends while the helper keeps silent does not sit out the hour.
TEST_F(InstallHelperTest, TheTerminateFlagEndsTheSyncWait) {
  platform::Timing::SetScaleForTesting(1);
  coretest::FakeApplicationContext context;
  helper_.Install(FirstFolder(), Scenario{"no-sync"});
  auto launch = std::async(std::launch::async, [this] {
    return ElevationManager::launchInstallHelper(bridge_, "TARGET-PIPE");
  });
  ASSERT_TRUE(helper_.WaitFor("connected"));
  const auto set = std::chrono::steady_clock::now();
  context.terminate.store(true);
  EXPECT_FALSE(launch.get());
  EXPECT_LT(std::chrono::steady_clock::now() - set, 1s);
  EXPECT_TRUE(testsupport::LogCapture::contains("Did not receive SYNC pkt."));
  EXPECT_FALSE(bridge_->isInitialized());
}

// With the flag set already, no connect is begun.
TEST_F(InstallHelperTest, AnEndingRunBeginsNoHandshake) {
  coretest::FakeApplicationContext context;
  context.terminate.store(true);
  EXPECT_FALSE(InstallHelperInterface::handshake(bridge_, "NOBODY"));
  EXPECT_EQ(Warnings(), Strings{"Problem initializing Communication Channel."});
  EXPECT_FALSE(InstallHelperInterface::sendReinit(nullptr, "X"));
}

}  // namespace
