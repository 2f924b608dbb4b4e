// The channel between the parent and its elevated child. This process plays
// the parent (or, for the child's own checks, the child) with a recording
// context; the other end is a second process: the gateway's test peer, which
// the helper tool's double starts as the elevated child, either with a real
// gateway or as a bare bridge that records what arrives.
#include "elevation/message_gateway.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "analytics_wrappers/testing/recording_analytics.h"
#include "api/records/workflow_shared_state.h"
#include "api/testing/fake_application_context.h"
#include "elevation/helper_tool_communicator.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/run_folders.h"
#include "nelvoutils/xml_parser.h"
#include "platform/console_user.h"
#include "platform/executable_path.h"
#include "platform/host_root.h"
#include "platform/machine_names.h"
#include "platform/timing.h"
#include "testbed/fixtures/recorded_doubles.h"
#include "testbed/support/build_paths.h"
#include "testbed/support/log_capture.h"
#include "testbed/support/test_support.h"
#include "ui/testing/recording_view_mediator.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

constexpr uid_t kNobody = 65534;
constexpr char kHelperPipe[] = "5B2D7D1A-3C4E-4F60-8A9B-0C1D2E3F4A5B";

using testsupport::WaitUntil;

bool Has(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class MessageGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A tenth: the child's start is real work the connect's minute must
    // outlast many times over.
    Scale(0.1);
    platform::SetRootForTesting(dir_.path() + "/root");
    platform::SetMachineWidePrefixForTesting(dir_.path());
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(tmp().c_str(), 0700), 0);
    ASSERT_EQ(chmod(tmp().c_str(), 01777), 0);
    HelperToolCommunicator::instance().disconnectForTesting();
    doubles_ = std::make_unique<testbed::ElevationRoads>(dir_.path());
    platform::SetExecutablePathForTesting(build_paths::kGatewayTestPeer);
    setenv("VANDRY_TEST_MACHINE_WIDE_PREFIX", dir_.path().c_str(), 1);
    setenv("VANDRY_TEST_CONSOLE_USER", "65534:65534:nobody:/nonexistent", 1);
    setenv("GATEWAY_PEER_RECORD", childRecord().c_str(), 1);
    Child("gateway", "");
    coretest::InstallRecordingAnalytics(record_);
    context_ = std::make_unique<coretest::FakeApplicationContext>(record_);
    uitest::InstallRecordingViewMediator(*context_);
    context_->locale = "en_US";
    gateway_ = std::make_unique<MessageGateway>();
  }
  void TearDown() override {
    gateway_.reset();
    HelperToolCommunicator::instance().disconnectForTesting();
    context_.reset();
    doubles_.reset();
    for (const char* name :
         {"VANDRY_TEST_MACHINE_WIDE_PREFIX", "VANDRY_TEST_CONSOLE_USER", "VANDRY_TEST_TIME_SCALE",
          "GATEWAY_PEER_RECORD", "GATEWAY_PEER_MODE", "GATEWAY_PEER_ACTIONS"})
      unsetenv(name);
    platform::ClearConsoleUserOverride();
    platform::SetExecutablePathForTesting("");
    platform::SetMachineWidePrefixForTesting("");
    platform::SetRootForTesting("");
    platform::Timing::SetScaleForTesting(1);
  }

  void Scale(double scale) {
    platform::Timing::SetScaleForTesting(scale);
    setenv("VANDRY_TEST_TIME_SCALE", std::to_string(scale).c_str(), 1);
  }

  // The prompt's exit; the helper answers and the blessing starts it.
  void Roads(int prompt) {
    HelperToolCommunicator::instance().disconnectForTesting();
    doubles_->Set(prompt);
  }

  // How the next child behaves (read from the environment it inherits).
  void Child(const std::string& mode, const std::string& actions) {
    setenv("GATEWAY_PEER_MODE", mode.c_str(), 1);
    setenv("GATEWAY_PEER_ACTIONS", actions.c_str(), 1);
  }

  // The parent of a windowed run: no administrator rights.
  void AsParent() {
    context_->isAdmin = false;
    context_->isChild = false;
  }

  bool Connected() {
    return WaitUntil([&] { return gateway_->getState() == 2; });
  }

  // The child's record once it wrote it (empty after the wait).
  Lines ChildRecord() {
    WaitUntil([&] { return testsupport::Inspect(childRecord()).exists; });
    Lines lines;
    std::ifstream in(childRecord());
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }

  std::string tmp() const { return dir_.path() + "/tmp"; }
  std::string childRecord() const { return dir_.path() + "/child-record.txt"; }
  std::string pipe(const std::string& suffix) const {
    return tmp() + "/" + gateway_->pipeName + "/" + gateway_->pipeName + suffix;
  }
  std::string folder() const { return tmp() + "/" + gateway_->pipeName; }

  testsupport::TempDir dir_;
  coretest::Record record_ = std::make_shared<coretest::CallRecord>();
  std::unique_ptr<testbed::ElevationRoads> doubles_;
  std::unique_ptr<coretest::FakeApplicationContext> context_;
  std::unique_ptr<MessageGateway> gateway_;
  testsupport::LogCapture log_;
};

TEST_F(MessageGatewayTest, ParentAndElevatedChildCarryEveryKindOfPacket) {
  AsParent();
  context_->installHelperPipeName = kHelperPipe;
  context_->sessionId = "SESSION-1";
  context_->isJBWWorkflow = "true";
  context_->userProfile->userId = "U1@id";
  context_->userProfile->serviceLevel = "CS_LVL_1";
  context_->userProfile->serviceCode = "suite";
  context_->userProfile->countryCode = "DE";
  context_->getFeaturesData()->enableLCT = true;
  context_->getFeaturesData()->precheckLctConsent = false;
  context_->getFeaturesData()->setLctErrorCodeList("E1|E2");
  context_->setProxyCredentials("proxy-user", "proxy-canary-7781");
  context_->proxyRemember = true;
  std::string isNew;
  const std::string contextGuid = context_->config.getOrCreateContextGuid(isNew);
  Child("gateway",
        "view=progress|{\"p\":1};state=7;version=5.2.0;manifest=https://lct/m.xml;manifest=;"
        "packet=10|x;packet=12|y;lct=E42");

  ASSERT_TRUE(gateway_->InitMessageGateway(context_->commandLine));
  ASSERT_TRUE(Connected());
  gateway_->sendViewMediatorMessage("welcomeContinue", "{\"a\":\"<&>\"}", true);
  gateway_->sendProxyData();
  ProgressSharedState progress;
  progress.percent = 40;
  EXPECT_EQ(gateway_->sendPacket(CB_PktID_ProgressState, progress.toBase64()), 0);
  WorkflowSharedState shared;
  shared.exitCode = 9;
  EXPECT_EQ(gateway_->sendPacket(CB_PktID_WorkflowState, shared.toBase64()), 0);

  // The child's packets are handled in order: the last one shows the rest.
  ASSERT_TRUE(
      WaitUntil([&] { return record_->contains("LctWorkflowHandler::startLctWorkflow(E42)"); }));
  gateway_->closeGateway();
  EXPECT_TRUE(record_->contains("ViewMediator::progress({\"p\":1})"));
  EXPECT_TRUE(record_->contains("WorkflowManager::applyWorkflowState"));
  EXPECT_EQ(context_->getWorkflowManager()->sharedState().exitCode, 7);
  EXPECT_EQ(context_->tvdVersion, "5.2.0");
  // An empty manifest URL keeps the stored one.
  EXPECT_EQ(record_->callsStartingWith("FeaturesData::setLctManifestUrl").size(), 1u);
  EXPECT_EQ(context_->getFeaturesData()->getLctManifestUrl(), "https://lct/m.xml");
  EXPECT_TRUE(log_.contains("Unhandled IPC message: 10"));
  EXPECT_TRUE(log_.contains("Unhandled IPC message: 12"));

  const Lines child = ChildRecord();
  ASSERT_FALSE(child.empty());
  EXPECT_EQ(child[0], "init=1");
  EXPECT_TRUE(Has(child, "ViewMediator::processMessageFromView(welcomeContinue,{\"a\":\"<&>\"})"));
  EXPECT_TRUE(Has(child, "ViewMediator::setProxyCredentials(proxy-user,proxy-canary-7781)"));
  EXPECT_TRUE(Has(child, "IngestWrapper::setProxyCredentials(proxy-user,proxy-canary-7781)"));
  EXPECT_TRUE(Has(child, "QEVWrapper::setProxyCredentials(proxy-user,proxy-canary-7781)"));
  EXPECT_TRUE(Has(child, "WorkflowManager::applyProgressState"));
  for (const std::string& field : Lines{
           "field installHelperPipeName " + std::string(kHelperPipe), "field sessionId SESSION-1",
           "field isJBWWorkflow true", "field enableLCT 1", "field precheckLctConsent 0",
           "field lctErrorCodeList E1|E2", "field qevCountryCode DE", "field proxyUser proxy-user",
           "field proxyPassword proxy-canary-7781", "field proxyRemember 1", "field exitCode 9"})
    EXPECT_TRUE(Has(child, field)) << field;
  EXPECT_TRUE(Has(child, "field contextGuid " + contextGuid));
  EXPECT_TRUE(Has(child, "field contextInit " + isNew));
  // The parent closed its end: the child's channel ended with it.
  EXPECT_TRUE(Has(child, "field state 0"));
  EXPECT_TRUE(Has(child, "field tag -commBridgeIPCFailed"));
  for (const std::string& line : child)
    EXPECT_FALSE(line.rfind("log ", 0) == 0 && line.find("proxy-canary") != std::string::npos)
        << line;
  for (const std::string& message : log_.messages())
    EXPECT_EQ(message.find("proxy-canary"), std::string::npos) << message;
  EXPECT_TRUE(record_->contains(
      "IngestWrapper::sendEvent(zeq-security-prompt-yes,Elevation+SSO,input,credentials,yes)"));
}

// A burst of the child's packets (an installation's progress comes so) is
// handled as it came, not one packet a pass: the parent's page keeps up, and
// the end of the channel behind them is seen in time.
TEST_F(MessageGatewayTest, ABurstOfTheChildsPacketsIsHandledAtOnce) {
  AsParent();
  std::string actions;
  for (int i = 1; i <= 200; ++i)
    actions += (i > 1 ? ";lct=c" : "lct=c") + std::to_string(i);
  Child("gateway", actions);
  ASSERT_TRUE(gateway_->InitMessageGateway(context_->commandLine));
  ASSERT_TRUE(Connected());
  // A pass stretched to a second: the burst takes a pass or two, where one
  // packet a pass would take 200 s.
  platform::Timing::SetScaleForTesting(10);
  const auto start = Clock::now();
  EXPECT_TRUE(WaitUntil(
      [&] { return record_->contains("LctWorkflowHandler::startLctWorkflow(c200)"); }, 60s));
  EXPECT_LT(Clock::now() - start, 20s);
  platform::Timing::SetScaleForTesting(1);
  gateway_->closeGateway();
}

TEST_F(MessageGatewayTest, TheStartMessageCarriesItsThirteenElementsInOrder) {
  AsParent();
  context_->sessionId = "S&<2>";
  context_->userProfile->userId = "U9";
  Child("raw", "ack=");
  ASSERT_TRUE(gateway_->InitMessageGateway(context_->commandLine));
  ASSERT_TRUE(
      WaitUntil([&] { return record_->contains("LctWorkflowHandler::startLctWorkflow(got-1)"); }));
  gateway_->closeGateway();
  const Lines child = ChildRecord();
  ASSERT_GE(child.size(), 3u);
  EXPECT_EQ(child[1], "connected=0");
  const std::string prefix = "packet 1 ";
  ASSERT_EQ(child[2].rfind(prefix, 0), 0u) << testing::PrintToString(child);
  std::string xml = child[2].substr(prefix.size());
  for (size_t at; (at = xml.find("\\n")) != std::string::npos;)
    xml.replace(at, 2, "\n");
  NelvoUtils::XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLString(xml)) << xml;
  NelvoUtils::XMLNodeHandle root = nullptr;
  ASSERT_TRUE(parser.getRootNode(root));
  std::string rootXml;
  ASSERT_TRUE(parser.getNodeXMLStringOfNode(root, rootXml));
  const char* names[] = {
      "tempLocation",    "installHelperPipeName", "sessionId",       "isJBWWorkflow",
      "userGuid",        "userServiceLevel",      "userServiceCode", "countryCode",
      "contextGUID",     "contextInit",           "enableLCT",       "precheckLctConsent",
      "lctErrorCodeList"};
  size_t from = 0;
  for (const char* name : names) {
    const size_t at = rootXml.find(std::string("<") + name, from);
    ASSERT_NE(at, std::string::npos) << name << " after " << from << " in " << rootXml;
    from = at + 1;
  }
  int32_t count = 0;
  parser.getNodeListForXQuery("/init/*", &count);
  EXPECT_EQ(count, 13);
  std::string value;
  EXPECT_TRUE(parser.stringValueForXQuery("/init/sessionId", value));
  EXPECT_EQ(value, "S&<2>");
  EXPECT_TRUE(parser.stringValueForXQuery("/init/userGuid", value));
  EXPECT_EQ(value, "U9");
  EXPECT_TRUE(parser.stringValueForXQuery("/init/enableLCT", value));
  EXPECT_EQ(value, "false");
  EXPECT_TRUE(parser.stringValueForXQuery("/init/tempLocation", value));
  EXPECT_EQ(value, context_->getTempExtractionPath());
}

// The reader thread replaces the context's texts while the workflow and the
// analytics read them on threads of their own (run under the thread
// sanitizer, an unguarded text is reported here).
TEST_F(MessageGatewayTest, TextsTheChannelWritesAreReadSafelyMeanwhile) {
  AsParent();
  std::string actions;
  for (int i = 1; i <= 20; ++i)
    actions += "packet=9|6.0." + std::to_string(i) + ";";
  Child("raw", actions);
  ASSERT_TRUE(gateway_->InitMessageGateway(context_->commandLine));
  EXPECT_TRUE(WaitUntil([&] { return context_->tvdVersion == "6.0.20"; }));
  gateway_->closeGateway();

  // The child's start message replaces three more.
  context_->isChild = true;
  context_->isAdmin = true;
  std::thread reader([&] {
    gateway_->handlePacket(
        CBPacket{CB_PktID_Init, kCBPacketNone, 0,
                 "<init><installHelperPipeName>" + std::string(kHelperPipe) +
                     "</installHelperPipeName>"
                     "<sessionId>S2</sessionId><isJBWWorkflow>true</isJBWWorkflow>"
                     "</init>"});
  });
  EXPECT_TRUE(WaitUntil([&] {
    return context_->installHelperPipeName == kHelperPipe && context_->isJBWWorkflow == "true" &&
           context_->sessionId == "S2";
  }));
  reader.join();
}

// The child reads the start message: a missing element leaves the context's
// fields as they were; only the exact text "true" is true.
TEST_F(MessageGatewayTest, TheChildReadsTheStartMessage) {
  context_->isChild = true;
  context_->isAdmin = true;
  struct Case {
    const char* name;
    std::string xml;
    bool enableLCT;
    bool precheck;
    const char* sessionId;
  } cases[] = {
      {"complete",
       "<init><installHelperPipeName>" + std::string(kHelperPipe) +
           "</installHelperPipeName><sessionId>S2</sessionId>"
           "<isJBWWorkflow>true</isJBWWorkflow><userGuid>G</userGuid><countryCode>FR</countryCode>"
           "<contextGUID>C</contextGUID><contextInit>true</contextInit><enableLCT>true</enableLCT>"
           "<precheckLctConsent>true</precheckLctConsent><lctErrorCodeList>E</lctErrorCodeList>"
           "</init>",
       true, true, "S2"},
      {"upper case",
       "<init><enableLCT>TRUE</enableLCT><precheckLctConsent>true "
       "</precheckLctConsent></init>",
       false, false, "old-session"},
      {"not xml", "<init><sessionId>", false, false, "old-session"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    context_->installHelperPipeName = "old-pipe";
    context_->sessionId = "old-session";
    context_->isJBWWorkflow = "old-jbw";
    context_->getFeaturesData()->enableLCT = !c.enableLCT;
    context_->getFeaturesData()->precheckLctConsent = !c.precheck;
    EXPECT_TRUE(gateway_->handlePacket(CBPacket{CB_PktID_Init, kCBPacketNone, 0, c.xml}));
    EXPECT_EQ(context_->sessionId, c.sessionId);
    EXPECT_EQ(context_->getFeaturesData()->enableLCT, c.enableLCT);
    EXPECT_EQ(context_->getFeaturesData()->precheckLctConsent, c.precheck);
    if (std::string(c.name) == "complete") {
      EXPECT_EQ(context_->installHelperPipeName, kHelperPipe);
      EXPECT_EQ(context_->isJBWWorkflow, "true");
      EXPECT_EQ(context_->config.getContextGuid(), "C");
      EXPECT_EQ(context_->getFeaturesData()->getLctErrorCodeList(), "E");
    } else {
      EXPECT_EQ(context_->installHelperPipeName, "old-pipe");
      EXPECT_EQ(context_->isJBWWorkflow, "old-jbw");
    }
  }
  // The Install Helper's pipe name becomes a path: only a UUID is taken.
  context_->installHelperPipeName = "old-pipe";
  EXPECT_TRUE(gateway_->handlePacket(
      CBPacket{CB_PktID_Init, kCBPacketNone, 0,
               "<init><installHelperPipeName>../../run/x</installHelperPipeName></init>"}));
  EXPECT_EQ(context_->installHelperPipeName, "old-pipe");

  // A parent ignores a start message.
  context_->isChild = false;
  context_->sessionId = "parent";
  gateway_->handlePacket(
      CBPacket{CB_PktID_Init, kCBPacketNone, 0, "<init><sessionId>X</sessionId></init>"});
  EXPECT_EQ(context_->sessionId, "parent");
}

// The log collector's URL and the request to collect logs are the child's to
// send: a child drops them, whoever sends them.
TEST_F(MessageGatewayTest, TheChildActsOnNoUrlOrLogCollectionOfItsParent) {
  context_->isChild = true;
  context_->isAdmin = true;
  EXPECT_TRUE(gateway_->handlePacket(
      CBPacket{CB_PktID_LctManifestUrl, kCBPacketNone, 0, "http://127.0.0.1:9/m.xml"}));
  EXPECT_TRUE(gateway_->handlePacket(CBPacket{CB_PktID_StartLct, kCBPacketNone, 0, "E1"}));
  EXPECT_EQ(record_->callsStartingWith("FeaturesData::setLctManifestUrl"), Lines{});
  EXPECT_EQ(record_->callsStartingWith("LctWorkflowHandler::"), Lines{});
  EXPECT_EQ(log_.messagesAt(nelvo::kLogWarn),
            (Lines{"Dropped IPC message 16: only the elevated process sends it",
                   "Dropped IPC message 17: only the elevated process sends it"}));
}

TEST_F(MessageGatewayTest, AChildThatDiesOrNeverComes) {
  AsParent();
  // The child sends one packet and exits without closing anything.
  Child("raw", "packet=9|1.0;exit=");
  ASSERT_TRUE(gateway_->InitMessageGateway(context_->commandLine));
  ASSERT_TRUE(WaitUntil([&] { return gateway_->getFailureTag() == "-commBridgeIPCFailed"; }));
  EXPECT_EQ(gateway_->getState(), 0);
  // A lost child is not waited for: the wait for one still joining,
  // stretched tenfold here, would take 10 s.
  platform::Timing::SetScaleForTesting(10);
  const auto sent = Clock::now();
  EXPECT_EQ(gateway_->sendPacket(CB_PktID_TvdVersion, "x"), -4);
  EXPECT_LT(Clock::now() - sent, 1s);
  platform::Timing::SetScaleForTesting(1);
  gateway_->closeGateway();

  // No child: the connect gives up after its (scaled) minute.
  Scale(0.01);
  gateway_ = std::make_unique<MessageGateway>();
  Child("absent", "");
  Roads(0);
  const auto start = Clock::now();
  ASSERT_TRUE(gateway_->InitMessageGateway(context_->commandLine));
  EXPECT_EQ(gateway_->getState(), 1);
  ASSERT_TRUE(WaitUntil([&] { return gateway_->getState() == 0; }));
  EXPECT_GE(Clock::now() - start, 500ms);
  // The temporary folder's permission bits, 01777, in decimal.
  EXPECT_EQ(gateway_->getFailureTag(), "-commBridgeInitFailed-4-1023");
}

TEST_F(MessageGatewayTest, ARefusedPromptMayBeTriedAgain) {
  AsParent();
  Child("raw", "");
  Roads(126);
  EXPECT_FALSE(gateway_->InitMessageGateway(context_->commandLine));
  EXPECT_EQ(gateway_->getFailureTag(), "-processLaunchFailed");
  EXPECT_EQ(gateway_->getState(), 0);
  EXPECT_TRUE(log_.contains("User cancelled on the elevation prompt."));
  EXPECT_TRUE(record_->contains("QEVWrapper::sendServiceEvent(zeq-security-prompt-no)"));
  EXPECT_TRUE(record_->contains(
      "IngestWrapper::sendEvent(zeq-security-prompt-no,Elevation+SSO,input,credentials,no)"));

  Roads(0);
  EXPECT_TRUE(gateway_->InitMessageGateway(context_->commandLine));
  ASSERT_TRUE(Connected());
  EXPECT_TRUE(gateway_->InitMessageGateway(context_->commandLine));
  EXPECT_TRUE(log_.contains("Already initialized MessageGateway."));
  EXPECT_EQ(doubles_->Argvs("prompt").size(), 2u);  // no third start
}

TEST_F(MessageGatewayTest, ProcessesThatNeedNoChannel) {
  // A child without administrator rights.
  context_->isChild = true;
  context_->isAdmin = false;
  EXPECT_FALSE(gateway_->InitMessageGateway(context_->commandLine));
  EXPECT_TRUE(log_.contains("Not admin and child process. Error case."));
  EXPECT_TRUE(record_->contains("QEVWrapper::sendServiceEvent(zeq-init-failure)"));
  EXPECT_TRUE(
      record_->contains("IngestWrapper::sendErrorEvent(zeq-init-failure,Elevation+SSO,binary,1,qfx,"
                        "not-admin-and-child,0)"));
  EXPECT_EQ(gateway_->getFailureTag(), "");

  // An administrator parent: blessing outside update mode only, and every
  // send dropped without a pipe.
  for (bool rvk : {false, true}) {
    SCOPED_TRACE(rvk ? "update mode" : "install");
    gateway_ = std::make_unique<MessageGateway>();
    context_->isChild = false;
    context_->isAdmin = true;
    context_->isRvkMode = rvk;
    const size_t blessed = doubles_->Argvs("bless").size();
    EXPECT_TRUE(gateway_->InitMessageGateway(context_->commandLine));
    EXPECT_EQ(doubles_->Argvs("bless").size(), blessed + (rvk ? 0 : 1));
    EXPECT_EQ(gateway_->sendPacket(CB_PktID_TvdVersion, "1.0"), -4);
    gateway_->sendProxyData();
    gateway_->sendInitMessage();
    gateway_->sendViewMediatorMessage("m", "{}", false);
    EXPECT_EQ(gateway_->getState(), 0);
    EXPECT_FALSE(testsupport::Inspect(folder()).exists);
  }
  EXPECT_EQ(record_->callsStartingWith("QEVWrapper::sendServiceEvent(zeq-security-prompt-skipped)")
                .size(),
            2u);
}

// The parent makes the pipes before it starts the child, in a folder of its
// own named as the pipe; a name somebody took already is never used. They go
// when the channel closes.
TEST_F(MessageGatewayTest, TheParentMakesItsPipesBeforeTheChildStarts) {
  AsParent();
  const std::string taken = gateway_->pipeName;
  ASSERT_EQ(mkdir(folder().c_str(), 0755), 0);
  ASSERT_EQ(chown(folder().c_str(), 4242, 4242), 0);
  Child("raw", "");
  ASSERT_TRUE(gateway_->InitMessageGateway(context_->commandLine));
  ASSERT_TRUE(Connected());
  EXPECT_NE(gateway_->pipeName, taken);
  EXPECT_EQ(testsupport::Inspect(tmp() + "/" + taken).uid, 4242u);  // left as it was
  const testsupport::FileFacts made = testsupport::Inspect(folder());
  EXPECT_TRUE(made.is_dir);
  EXPECT_EQ(made.mode, 0700u);
  EXPECT_EQ(made.uid, geteuid());
  EXPECT_EQ(testsupport::Inspect(pipe("_IN")).mode, 0600u);
  // Marked as this run's: a later run's sweep passes it by while its maker
  // lives and would remove it were the maker killed.
  EXPECT_TRUE(testsupport::Inspect(folder() + "/.vandry-run").exists);
  EXPECT_TRUE(NelvoUtils::RemoveAbandonedRunFolders(tmp()).empty());
  gateway_->closeGateway();
  // The child found both FIFOs there when it started.
  const Lines child = ChildRecord();
  EXPECT_TRUE(Has(child, "found=2")) << testing::PrintToString(child);
  EXPECT_FALSE(testsupport::Inspect(folder()).exists);
}

// The elevated child takes its pipe's name as a path below the temporary
// folder: only a UUID, in a folder of its parent's user (or root) that
// nobody else may enter.
TEST_F(MessageGatewayTest, TheChildJoinsOnlyAPipeItsParentMade) {
  platform::SetConsoleUserForTesting(platform::UserAccount{kNobody, kNobody, "nobody", "/"});
  context_->isChild = true;
  context_->isAdmin = true;
  const std::string uuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  const std::string named = tmp() + "/" + uuid;
  struct Case {
    std::string name;
    std::function<void()> layOut;
    std::string refusal;
  } cases[] = {
      {"../escape", [] {}, "Refused the pipe \"../escape\": it is no UUID"},
      {"PIPE-OF-THE-CHILD", [] {}, "Refused the pipe \"PIPE-OF-THE-CHILD\": it is no UUID"},
      {uuid, [] {}, "Refused the pipe \"" + uuid + "\": its folder cannot be read"},
      {uuid,
       [&] {
         mkdir(named.c_str(), 0700);
         ASSERT_EQ(chown(named.c_str(), 4242, 4242), 0);
       },
       "Refused the pipe \"" + uuid + "\": its folder belongs to user 4242"},
      {uuid,
       [&] {
         ASSERT_EQ(chown(named.c_str(), kNobody, kNobody), 0);
         ASSERT_EQ(chmod(named.c_str(), 0730), 0);
       },
       "Refused the pipe \"" + uuid + "\": its folder is open to others"},
      {uuid,
       [&] {
         ASSERT_EQ(rmdir(named.c_str()), 0);
         ASSERT_EQ(symlink(tmp().c_str(), named.c_str()), 0);
       },
       "Refused the pipe \"" + uuid + "\": its folder is no folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.refusal);
    c.layOut();
    gateway_ = std::make_unique<MessageGateway>();
    const std::string argument = "--pipename=" + c.name;
    const char* argv[] = {"vandry-installer", argument.c_str()};
    CommandLineParser commandLine;
    commandLine.parseCommandLine(2, argv);
    EXPECT_FALSE(gateway_->InitMessageGateway(commandLine));
    EXPECT_EQ(gateway_->getState(), 0);
    const Lines errors = log_.messagesAt(nelvo::kLogError);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back().rfind(c.refusal, 0), 0u) << errors.back();
  }
  EXPECT_FALSE(testsupport::Inspect(dir_.path() + "/escape_IN").exists);
  ASSERT_EQ(unlink(named.c_str()), 0);

  // The parent's folder with FIFOs of a third user in it: they are refused.
  ASSERT_EQ(mkdir(named.c_str(), 0700), 0);
  ASSERT_EQ(chown(named.c_str(), kNobody, kNobody), 0);
  const std::string third = named + "/" + uuid;
  for (const char* suffix : {"_IN", "_OUT"}) {
    ASSERT_EQ(mkfifo((third + suffix).c_str(), 0600), 0);
    ASSERT_EQ(chown((third + suffix).c_str(), 4242, 4242), 0);
  }
  gateway_ = std::make_unique<MessageGateway>();
  const std::string argument = "--pipename=" + uuid;
  const char* argv[] = {"vandry-installer", argument.c_str()};
  CommandLineParser commandLine;
  commandLine.parseCommandLine(2, argv);
  ASSERT_TRUE(gateway_->InitMessageGateway(commandLine));
  ASSERT_TRUE(WaitUntil([&] { return gateway_->getState() == 0; }));
  EXPECT_EQ(gateway_->getFailureTag().rfind("-commBridgeInitFailed--4", 0), 0u)
      << gateway_->getFailureTag();
  EXPECT_EQ(testsupport::Inspect(third + "_IN").uid, 4242u);  // left as it was

  // An empty folder of the parent's: the FIFOs the child makes there are the
  // parent's user's; closing the gateway while it waits returns at once.
  for (const char* suffix : {"_IN", "_OUT"})
    ASSERT_EQ(unlink((third + suffix).c_str()), 0);
  gateway_ = std::make_unique<MessageGateway>();
  ASSERT_TRUE(gateway_->InitMessageGateway(commandLine));
  EXPECT_EQ(gateway_->pipeName, uuid);
  ASSERT_TRUE(WaitUntil([&] {
    return testsupport::Inspect(pipe("_IN")).uid == kNobody &&
           testsupport::Inspect(pipe("_OUT")).uid == kNobody;
  }));
  EXPECT_EQ(testsupport::Inspect(pipe("_IN")).mode, 0600u);
  EXPECT_EQ(testsupport::Inspect(pipe("_OUT")).mode, 0600u);
  EXPECT_EQ(gateway_->getState(), 1);
  context_->terminate = true;
  const auto start = Clock::now();
  gateway_->closeGateway();
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(gateway_->getFailureTag().rfind("-commBridgeInitFailed-4", 0), 0u);
  EXPECT_FALSE(testsupport::Inspect(pipe("_IN")).exists);
  // The parent's folder is the parent's to remove.
  EXPECT_TRUE(testsupport::Inspect(named).exists);
}

}  // namespace
