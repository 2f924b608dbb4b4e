/*
 * Exercises the installer's application context from creation to teardown: the managers it makes
 * and their order, the run modes it derives, what initialize sets up and how the run ends. A test
 * arranges configuration, layout and rights on disk, calls preInitialize through the fixture's
 * helper, goes on to initialize and startWorkflow where it needs them, and then compares the
 * context's fields with the calls the fake managers left in the shared record_. The context is a
 * process-wide singleton, so what preInitialize reads must be in place before it is called, and a
 * test that needs a second context destroys the first one before changing the configuration.
 */
#include "core/application_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "analytics/service_hosts.h"
#include "analytics_wrappers/ingest_wrapper.h"
#include "analytics_wrappers/qev_wrapper.h"
#include "api/application_context.h"
#include "core/qfx_library.h"
#include "core/testing/context_fixture.h"
#include "core/testing/one_job_workflow.h"
#include "core/workflow_manager.h"
#include "elevation/install_helper_interface.h"
#include "nelvoutils/file_utils.h"
#include "nelvoutils/logger.h"
#include "platform/code_signature.h"
#include "platform/machine_names.h"
#include "platform/privileges.h"
#include "platform/timing.h"
#include "services/asset_downloader.h"
#include "testbed/server/test_server.h"
#include "testbed/services/package_services.h"
#include "testbed/signing/signing.h"
#include "testbed/support/build_paths.h"
#include "testbed/support/test_support.h"

namespace {

using coretest::ContextFixture;
using Calls = std::vector<std::string>;

// The order matters, because the list is compared element by element with the recorded calls. A
// manager that is added, dropped or moved in the context's construction has to be changed here as
// well. Objects made later, such as the view mediator, do not belong here: they are recorded
// during initialize or on first use.
const Calls kConstruction = {
    "+UserProfile",          "+MessageGateway",     "+WorkflowManager",
    "+SurveyManager",        "+CompatibilityCheck", "+ProductsData",
    "+FeaturesData",         "+AssetDownloader",    "+AsyncProductInstallManager",
    "+TrellanWrapperHelper", "+VDDManager"};

class ApplicationContextTest : public ContextFixture {
 protected:
  // Returns the context even when preInitialize gives an unexpected result, because EXPECT_EQ
  // reports the failure without leaving the function. That lets the refused run, which passes
  // expected = false, still have its mode fields inspected. The reference is valid until
  // destroyInstance; a later call then works on a new context.
  ApplicationContext& PreInitialized(const std::vector<std::string>& arguments,
                                     bool expected = true) {
    ApplicationContext* context = ApplicationContext::getInstance();
    EXPECT_EQ(context->preInitialize(ArgumentCount(), Arguments(arguments)), expected);
    return *context;
  }
  // The calls after the analytics fakes were installed.
  Calls CallsSinceSetUp() const {
    Calls calls = record_->calls();
    // Drops exactly the first two entries, so at least two calls must have been recorded already.
    // If the fixture comes to record more or fewer calls during its set-up, this offset has to
    // change with it, or the comparison with kConstruction shifts.
    calls.erase(calls.begin(), calls.begin() + 2);
    return calls;
  }
};

TEST_F(ApplicationContextTest, ConstructionAndPreInitialisationRunInOrder) {
  WriteConfig("SVDC");
  MakePreDeliveredLayout();
  ApplicationContext& context = PreInitialized({"--environment=stage", "--workflowId=w1"});

  // The expected sequence is the construction list followed by what preInitialize itself asks of
  // the managers. Two arguments follow from the set-up: --environment=stage arrives as STAGE in
  // the sign-in configuration, and the layout beside the bundle makes the install source 1, which
  // is passed on to IngestWrapper::initialize.
  Calls expected = kConstruction;
  expected.insert(expected.end(),
                  {"UserProfile::initSignInConfig(STAGE)",
                   "WorkflowManager::initializeApplicationXML(" + bundleFolder_ +
                       "/packages/ApplicationInfo.xml)",
                   "AsyncProductInstallManager::setProductsFolder(" + bundleFolder_ + "/products)",
                   "IngestWrapper::initialize(1)"});
  EXPECT_EQ(CallsSinceSetUp(), expected);
  EXPECT_EQ(context.installSource, 1);
  EXPECT_EQ(context.workflowId, "w1");
  EXPECT_FALSE(context.isSilent);
  EXPECT_EQ(QEVWrapper::getInstance()->installMode, "ESD");
  // Thirty-six characters is the text length of a UUID: 32 hexadecimal digits and 4 hyphens. The
  // session and the helper pipe must get separate values, hence the inequality check below.
  EXPECT_EQ(context.sessionId.size(), 36u);
  EXPECT_EQ(context.installHelperPipeName.size(), 36u);
  EXPECT_NE(context.sessionId, context.installHelperPipeName);
  // An administrator run touches the machine-wide caps marker.
  EXPECT_TRUE(testsupport::Inspect(root_ / "var/lib/Talvo/caps/caps.db").exists);
}

// What the run modes become from the product, the layout beside the bundle,
// the arguments and the user's rights.
struct ModeCase {
  // Also used as the suffix of the generated test's name. GoogleTest needs such names to be
  // unique, non-empty and made of letters and digits, so a space or hyphen here would stop the
  // suite from running.
  const char* name;
  const char* sapCode;
  bool layout;
  std::vector<std::string> arguments;
  // From here on three groups of values follow one another: the rights the run has, the result
  // preInitialize should return, and the modes it should leave behind. The cases fill the struct
  // by position, and five neighbouring members are bool, so swapping two of them or inserting a
  // new one in between compiles without complaint and silently changes what a case means.
  bool plainUser;
  bool preInitialized;
  bool silent, rvk, testWorkflow;
  int32_t installSource;
  const char* installMode;
  const char* output;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ModeCase. Without it a failing case would print the struct as raw bytes instead of its name.
void PrintTo(const ModeCase& c, std::ostream* os) {
  *os << c.name;
}

class RunModeTest : public ApplicationContextTest,
                    public ::testing::WithParamInterface<ModeCase> {};

// Configuration, layout and rights are set first because preInitialize derives the modes from
// them. Standard output is captured around that one call, so c.output has to match everything it
// prints, including nothing at all for the cases with an empty text.
TEST_P(RunModeTest, ModesFollowProductLayoutArgumentsAndRights) {
  const ModeCase& c = GetParam();
  WriteConfig(c.sapCode);
  if (c.layout)
    MakePreDeliveredLayout();
  platform::SetPlainUserForTesting(c.plainUser);
  testing::internal::CaptureStdout();
  ApplicationContext& context = PreInitialized(c.arguments, c.preInitialized);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);
  EXPECT_EQ(context.isSilent, c.silent);
  EXPECT_EQ(context.isRvkMode, c.rvk);
  EXPECT_EQ(context.isTestWorkflow, c.testWorkflow);
  // A test workflow counts as administrator whatever the user's rights are. With plainUser true
  // and testWorkflow true this gives !true || true, so isAdmin is expected true; the refused
  // silent case has plainUser true and testWorkflow false and expects false.
  EXPECT_EQ(context.isAdmin, !c.plainUser || c.testWorkflow);
  EXPECT_EQ(context.installSource, c.installSource);
  EXPECT_EQ(QEVWrapper::getInstance()->installMode, c.installMode);
}

// Neighbouring cases differ in one input, to show which one decides. For SVDC with the layout,
// --delayLaunch=true gives install source 5, while TRUE leaves it at 1; both report ESD. Silent
// mode without the layout, or with PHSP, is ignored and the source stays 0. The refused run
// already has isSilent set and source 1, but its install mode is still Fresh. The RVK argument
// sets both the silent and the RVK flag, whereas the SRVK product sets the RVK flag alone and
// prints nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunModeTest,
    ::testing::Values(ModeCase{"SilentNeedsTheDesktopClientProduct",
                               "PHSP",
                               true,
                               {"--mode=silent"},
                               false,
                               true,
                               false,
                               false,
                               false,
                               0,
                               "Fresh",
                               ""},
                      ModeCase{"SilentNeedsTheLayout",
                               "SVDC",
                               false,
                               {"--mode=silent"},
                               false,
                               true,
                               false,
                               false,
                               false,
                               0,
                               "Fresh",
                               ""},
                      ModeCase{"SilentWithoutRightsIsRefused",
                               "SVDC",
                               true,
                               {"--mode=silent"},
                               true,
                               false,
                               true,
                               false,
                               false,
                               1,
                               "Fresh",
                               "Starting installer...\nPlease run in admin mode. Quitting.\n"},
                      ModeCase{"RvkAsAdministrator",
                               "SVDC",
                               true,
                               {"--mode=RVK"},
                               false,
                               true,
                               true,
                               true,
                               false,
                               1,
                               "RVK",
                               "Starting installer...\n"},
                      ModeCase{"RvkProductIsNotSilent",
                               "SRVK",
                               true,
                               {},
                               false,
                               true,
                               false,
                               true,
                               false,
                               1,
                               "RVK",
                               ""},
                      ModeCase{"OemLayout",
                               "SVDC",
                               true,
                               {"--delayLaunch=true"},
                               false,
                               true,
                               false,
                               false,
                               false,
                               5,
                               "ESD",
                               ""},
                      ModeCase{"DelayLaunchIsCaseSensitive",
                               "SVDC",
                               true,
                               {"--delayLaunch=TRUE"},
                               false,
                               true,
                               false,
                               false,
                               false,
                               1,
                               "ESD",
                               ""},
                      ModeCase{"TestWorkflowRunsAsAdministrator",
                               "TEST",
                               false,
                               {},
                               true,
                               true,
                               false,
                               false,
                               true,
                               0,
                               "Fresh",
                               ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApplicationContextTest, InstalledClientMakesAnUpdateWithTheInstalledVersion) {
  WriteConfig("SVDC");
  InstallDesktopClient();
  // The installed version is read through the signed machine copy of the
  // package-install library.
  platform::SetCodeSigningAnchorPath(testbed::MakerRootPath());
  const std::string library = MachineQFXLibraryPath();
  // copy_file does not create missing folders, so the parent has to exist first. The copy is
  // signed in place afterwards, which leaves the shared build output untouched and makes the
  // signature cover the file that will be loaded.
  std::filesystem::create_directories(std::filesystem::path(library).parent_path());
  std::filesystem::copy_file(build_paths::kFakeQfx, library);
  testbed::SignFile(library, testbed::MakerIdentity());
  testsupport::WriteFile(root_ / "qfx-script", "installed 4.1.0.7\n");
  setenv("VANDRY_FAKE_QFX_SCRIPT", (root_ / "qfx-script").c_str(), 1);

  ApplicationContext& context = PreInitialized({});
  platform::SetCodeSigningAnchorPath("");
  EXPECT_TRUE(context.isUpdate);
  EXPECT_EQ(QEVWrapper::getInstance()->installMode, "Update");
  EXPECT_EQ(QEVWrapper::getInstance()->versionOnMachine, "4.1.0.7");
  EXPECT_TRUE(IngestWrapper::getInstance()->isUpdate);
  EXPECT_EQ(IngestWrapper::getInstance()->currentVersion, "4.1.0.7");
}

TEST_F(ApplicationContextTest, ElevatedChildSkipsSignInConfigAndStartsItsGateway) {
  ApplicationContext& context = PreInitialized({"--pipename=P1"});
  EXPECT_TRUE(context.isChild);
  // Construction is recorded as +UserProfile, which does not begin with this prefix. The check
  // therefore allows the object to exist and forbids calls on it.
  EXPECT_TRUE(record_->callsStartingWith("UserProfile::").empty());

  ASSERT_TRUE(context.initialize(ArgumentCount(), Arguments({"--pipename=P1"})));
  EXPECT_TRUE(record_->contains("+ViewMediatorSilent"));
  EXPECT_EQ(context.viewMediatorUIMac, nullptr);
  EXPECT_TRUE(record_->contains("MessageGateway::InitMessageGateway"));

  // Makes the fake gateway report failure, so the second initialize on the same context shows that
  // a child without a working gateway cannot go on.
  record_->initMessageGatewayResult = false;
  EXPECT_FALSE(context.initialize(ArgumentCount(), Arguments({"--pipename=P1"})));
}

TEST_F(ApplicationContextTest, InitialisationMakesTheModesMediatorAndBlessesOnlyASilentRun) {
  WriteConfig("PHSP", "<isInAppInstaller>true</isInAppInstaller>");
  ApplicationContext& windowed = PreInitialized({"--locale=de_DE"});
  ASSERT_TRUE(windowed.initialize(ArgumentCount(), Arguments({})));
  // The prefix match leaves out constructor entries, which begin with a plus sign. That is why the
  // mediator's creation is looked up separately with contains.
  EXPECT_EQ(record_->callsStartingWith("ViewMediator"),
            (Calls{"ViewMediatorUIMac::loadTranslations(de_DE)"}));
  EXPECT_TRUE(record_->contains("+ViewMediatorUI"));
  EXPECT_TRUE(record_->contains("+OnboardingCarouselManager"));
  EXPECT_TRUE(record_->contains("+ProductInstallManager"));
  EXPECT_FALSE(record_->contains("MessageGateway::InitMessageGateway"));
  ApplicationContext::destroyInstance();

  WriteConfig("SVDC");
  MakePreDeliveredLayout();
  // Both modes run without a window and each gets a context of its own, but record_ keeps
  // collecting across all of them. The single blessHelperTool entry expected after the loop is
  // therefore the total for the windowed run and both passes.
  for (const char* mode : {"--mode=RVK", "--mode=silent"}) {
    ApplicationContext& silent = PreInitialized({mode});
    ASSERT_TRUE(silent.initialize(ArgumentCount(), Arguments({mode})));
    // Without a window: nothing loads the window's library.
    EXPECT_EQ(silent.viewMediatorUIMac, nullptr) << mode;
    ApplicationContext::destroyInstance();
  }
  EXPECT_EQ(record_->callsStartingWith("MessageGatewayMac::"),
            (Calls{"MessageGatewayMac::blessHelperTool"}));
}

// The machine-wide prefix below a regular file: no temporary folder can be
// made for the run, so the application description is never asked for and
// the run reports installer error 1, without a retry.
TEST_F(ApplicationContextTest, WithoutATemporaryFolderTheApplicationDescriptionIsNotAskedFor) {
  testbed::TestServer server;
  server.Start();
  testbed::AddPackageServiceRoute(server);
  WriteConfig("PHSP");
  ApplicationContext& context = PreInitialized({});
  // Points the package service at the local server after preInitialize has run. If the downloader
  // did send a request, the server would see it, which is what gives the empty request list at the
  // end its meaning.
  context.config.setValue("packageServiceUrl", server.url(testbed::kPackageServicePath));
  testsupport::WriteFile(root_ / "file", "a regular file");
  platform::SetMachineWidePrefixForTesting(root_ / "file");
  // Starts with a non-empty value so that the later comparison proves the downloader cleared the
  // output parameter rather than never touching it.
  std::string path = "unchanged";
  EXPECT_FALSE(AssetDownloader().downloadApplicationsXml(path));
  EXPECT_EQ(path, "");
  EXPECT_EQ(context.getTempExtractionPath(), "");
  const WorkflowSharedState shared = context.workflowManager->sharedState();
  EXPECT_EQ(shared.errorCodeText, "P1") << shared.exitCode;
  EXPECT_EQ(shared.retryFlag, 0);
  EXPECT_TRUE(server.Requests().empty());
  // Takes the prefix back to the test's root, so that what runs after this point can create its
  // files again instead of failing below the regular file.
  platform::SetMachineWidePrefixForTesting(root_.path());
}

TEST_F(ApplicationContextTest, TeardownStopsThreadsThenDestroysManagersInOrder) {
  // The in-app flag makes the onboarding carousel part of the run, and the three getters below
  // create objects that are made on first use. Without these steps their destructors would be
  // absent from the teardown sequence.
  WriteConfig("PHSP", "<isInAppInstaller>true</isInAppInstaller>");
  ApplicationContext& context = PreInitialized({});
  ASSERT_TRUE(context.initialize(ArgumentCount(), Arguments({})));
  ASSERT_TRUE(context.startWorkflow());
  context.getOtherInstallerHandler();
  context.getLctWorkflowHandler();
  context.getMessagingClientConfig();
  const std::string temporary = context.getTempExtractionPath();
  EXPECT_EQ(context.getTempExtractionPath(), temporary);
  // rfind with start position 0 can match at the beginning only, so this is a starts-with test for
  // the temporary folder under the test's root.
  EXPECT_EQ(temporary.rfind(root_ / "tmp/", 0), 0u);
  ASSERT_TRUE(testsupport::Inspect(temporary).is_dir);
  context.workflowManager->setExitCode(206);

  // Marks where the record stood before teardown, so that constructor and start-up entries are cut
  // off. The workflow thread is already running, which is why the remaining part still needs
  // filtering.
  const size_t before = record_->calls().size();
  ApplicationContext::destroyInstance();
  Calls teardown = record_->calls();
  teardown.erase(teardown.begin(), teardown.begin() + static_cast<long>(before));
  // The workflow thread runs its first states meanwhile and records their calls
  // whenever it gets there before it is joined: only the teardown's own steps
  // and the managers' ends are compared.
  const std::set<std::string> stoppers = {
      "UserProfile::shutdown",        "WorkflowManager::waitForWorkflowThread",
      "MessageGateway::closeGateway", "TrellanWrapperHelper::close",
      "ProductInstallManager::stop",  "OnboardingCarouselManager::stop",
      "SurveyManager::stop"};
  // Keeps destructor entries, which begin with a tilde, and the listed stop calls. For example,
  // ~ProductsData stays because rfind returns 0, UserProfile::shutdown stays because it is in the
  // set, and any other call from the workflow thread is dropped. A new stop step must be added to
  // the set, or its place in the order goes unchecked.
  std::erase_if(teardown, [&](const std::string& call) {
    return call.rfind('~', 0) != 0 && stoppers.count(call) == 0;
  });
  // The two event wrappers end side by side, each draining its own queue:
  // either may be recorded first.
  const auto qev = std::find(teardown.begin(), teardown.end(), "~QEVWrapper");
  // Brings the pair into the order expected below, and only if the two are direct neighbours;
  // anything recorded between them still fails the comparison. The test against begin() keeps qev
  // - 1 from pointing before the first element.
  if (qev != teardown.begin() && qev != teardown.end() && *(qev - 1) == "~IngestWrapper")
    std::iter_swap(qev - 1, qev);
  // The sign-in library is shut down before the workflow thread is joined:
  // that thread may be in a 200 s sign-in wait, which the shut-down fails.
  EXPECT_EQ(teardown, (Calls{"UserProfile::shutdown",
                             "WorkflowManager::waitForWorkflowThread",
                             "MessageGateway::closeGateway",
                             "TrellanWrapperHelper::close",
                             "ProductInstallManager::stop",
                             "OnboardingCarouselManager::stop",
                             "SurveyManager::stop",
                             "~OtherInstallerHandler",
                             "~LctWorkflowHandler",
                             "~QEVWrapper",
                             "~IngestWrapper",
                             "~ProductsData",
                             "~VDDManager",
                             "~AsyncProductInstallManager",
                             "~MessagingClientConfig",
                             "~ViewMediatorUI",
                             "~OnboardingCarouselManager",
                             "~ProductInstallManager",
                             "~SurveyManager",
                             "~CompatibilityCheck",
                             "~AssetDownloader",
                             "~FeaturesData",
                             "~TrellanWrapperHelper",
                             "~WorkflowManager",
                             "~MessageGateway",
                             "~UserProfile"}));
  // The context and its workflow manager are gone by now, so the exit code has to have been saved
  // outside them before they were destroyed.
  EXPECT_EQ(ApplicationContext::exitCodeOfLastRun(), 206);
  EXPECT_FALSE(testsupport::Inspect(temporary).exists);
  // Destroying again does nothing.
  ApplicationContext::destroyInstance();
}

// Without a helper the handshake waits 120 s for the pipe: a run that ends
// meanwhile does not.
TEST_F(ApplicationContextTest, TeardownEndsAnInstallHelperConnectAtOnce) {
  platform::Timing::SetScaleForTesting(1);
  Neighbours neighbours = coretest::RecordingNeighbours(record_);
  // The factory must be swapped before the context is created, because the workflow manager is
  // made during construction. The dynamic_cast below confirms that the replacement really took
  // effect.
  neighbours.makeWorkflowManager = coretest::OneJobWorkflow::Make;
  ApplicationContext::setNeighboursForTesting(neighbours);
  ApplicationContext& context = PreInitialized({});
  auto* workflow = dynamic_cast<coretest::OneJobWorkflow*>(context.workflowManager.get());
  ASSERT_NE(workflow, nullptr);
  ASSERT_NE(workflow->installHelperBridge.load(), nullptr);
  // The workflow's thread is inside the Install Helper handshake.
  workflow->run([workflow, pipeName = context.installHelperPipeName.get()] {
    // The lambda holds its own copy of the pipe name, since it runs on the workflow's thread while
    // the test thread goes on to destroy the context that supplied the name.
    InstallHelperInterface::handshake(workflow->installHelperBridge.load(), pipeName);
  });
  // Both pipes made: the connect is waiting for its peer.
  const std::string pipe = platform::MachineWideName("/tmp/" + context.installHelperPipeName.get());
  // Polls for at most 2000 × 5 ms, about 10 seconds, and stops as soon as both pipes exist.
  // Destroying the context earlier could end the run before the handshake had begun to wait, and
  // the timing below would prove nothing.
  for (int i = 0; i < 2000 && !(testsupport::Inspect(pipe + "_IN").exists &&
                                testsupport::Inspect(pipe + "_OUT").exists);
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(testsupport::Inspect(pipe + "_IN").exists);

  const auto start = std::chrono::steady_clock::now();
  ApplicationContext::destroyInstance();
  // Three seconds leaves room for a slow machine yet is far below the 120 second wait, so passing
  // means the teardown interrupted the connect.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_FALSE(testsupport::Inspect(pipe + "_OUT").exists);
}

TEST_F(ApplicationContextTest, InstallerLogGoesToTheUsersLogFolder) {
  PreInitialized({});
  // The context is destroyed before the log is read, because the closing Workflow end line is
  // written during teardown.
  ApplicationContext::destroyInstance();
  const std::string log = testsupport::ReadFile(home_ + "/.local/state/Vandry/TVD/KEP.log");
  EXPECT_NE(log.find("Workflow start. Version: 2.6.0.44"), std::string::npos);
  EXPECT_NE(log.find("| VIZA | ApplicationContext |"), std::string::npos);
  EXPECT_NE(log.find("Application pre initialized successfully."), std::string::npos);
  EXPECT_NE(log.find("| Setup | ApplicationContext |  |  |"), std::string::npos);
  EXPECT_NE(log.find("Workflow end. Version: 2.6.0.44"), std::string::npos);
}

// The neighbours reach the run only through the installed interface: the
// context's own fields, logger and managers, and the real workflow manager.
TEST_F(ApplicationContextTest, InstallsItselfAsTheRunsInterface) {
  // No context exists yet, so the interface must be null; it is null again after destroyInstance.
  // Code that reaches the run through this interface has to expect null outside the context's
  // lifetime.
  EXPECT_EQ(IApplicationContext::getInstance(), nullptr);
  ApplicationContext& context = PreInitialized({"--pipename=abc", "--workflowId=W1"});
  ASSERT_TRUE(context.initialize(ArgumentCount(), Arguments({"--pipename=abc"})));
  IApplicationContext* run = IApplicationContext::getInstance();
  ASSERT_EQ(run, &context);

  EXPECT_TRUE(run->isChild);
  EXPECT_EQ(run->workflowId, "W1");
  EXPECT_EQ(run->config.getSapCode(), "PHSP");
  std::string pipe;
  EXPECT_TRUE(run->commandLine.getArgumentValue("pipename", pipe));
  EXPECT_EQ(pipe, "abc");
  EXPECT_EQ(run->getUserProfile(), context.userProfile.get());
  EXPECT_EQ(run->getMessageGateway(), context.messageGateway.get());
  EXPECT_EQ(run->getViewMediatorUIMac(), context.viewMediatorUIMac.get());
  EXPECT_EQ(run->getViewMediator(), context.viewMediator.get());
  EXPECT_EQ(run->getVDDManager(), context.vddManager.get());
  EXPECT_EQ(run->getProductInstallManager(), context.productInstallManager.get());
  EXPECT_EQ(run->getOnboardingCarouselManager(), nullptr);  // not an in-app installer
  // Made on first use, then the same one.
  ILctWorkflowHandler* lct = run->getLctWorkflowHandler();
  ASSERT_NE(lct, nullptr);
  EXPECT_EQ(lct, context.lctWorkflowHandler.get());
  EXPECT_EQ(run->getLctWorkflowHandler(), lct);
  EXPECT_EQ(run->getTempExtractionPath(), context.getTempExtractionPath());

  IWorkflowManager* workflow = run->getWorkflowManager();
  ASSERT_EQ(workflow, context.workflowManager.get());
  // Values are written through the interface and read back through the context, which shows that
  // both lead to the same state and not to a copy.
  workflow->setErrorDetail("OtherProcessInactive-listenIPCThreadFailed");
  workflow->launchAgentPending.store(true);
  EXPECT_EQ(context.workflowManager->sharedState().errorDetail,
            "OtherProcessInactive-listenIPCThreadFailed");
  EXPECT_TRUE(context.workflowManager->launchAgentPending.load());
  workflow->handleTDSConnectionError("registerAck-waitThread-failed");
  EXPECT_EQ(workflow->getCurrentState(), POST_PRODUCT_INSTALL);  // not an in-app installer

  run->getLogger()->info("a line from a neighbour");
  ApplicationContext::destroyInstance();
  EXPECT_EQ(IApplicationContext::getInstance(), nullptr);
  const std::string log = testsupport::ReadFile(home_ + "/.local/state/Vandry/TVD/KEP.log");
  EXPECT_NE(log.find("a line from a neighbour"), std::string::npos);
  EXPECT_NE(log.find("Inside handleTDSConnectionError."), std::string::npos);
}

// What the analytics wrappers read of the run, through the run's interface.
TEST_F(ApplicationContextTest, TheWrappersReadTheRunningContext) {
  WriteConfig("PHSP");
  ApplicationContext& context = PreInitialized({});
  context.userProfile->userId = "9F3A21@TalvoID";
  IApplicationContext* run = IApplicationContext::getInstance();
  ASSERT_EQ(run, &context);
  EXPECT_EQ(run->sessionId.size(), 36u);
  EXPECT_EQ(run->sessionId, context.sessionId);
  EXPECT_EQ(run->config.getSapCode(), "PHSP");
  EXPECT_EQ(run->getUserProfile()->userId, "9F3A21@TalvoID");

  IWorkflowManager* workflow = run->getWorkflowManager();
  workflow->setCurrentState(INSTALLING_TVD);
  workflow->setCurrentScreen(MAIN_SCREEN);
  workflow->setProgressState({.minutesLeftMin = 2, .minutesLeftMax = 4, .percent = 61});
  workflow->setErrorCode("P206");
  workflow->setErrorDescription("segment timed out");
  // The shared state holds this flag as a number and the snapshot exposes it as a truth value, so
  // 0 must read as false.
  workflow->modifySharedState([](WorkflowSharedState& s) { s.installHelperLaunched = 0; });
  WorkflowSnapshot snapshot = workflow->snapshot();
  EXPECT_EQ(snapshot.state, INSTALLING_TVD);
  EXPECT_EQ(snapshot.stateName, "INSTALLING_TVD");
  EXPECT_EQ(snapshot.screenId, MAIN_SCREEN);
  EXPECT_EQ(snapshot.screenName, "MAIN_SCREEN");
  EXPECT_EQ(snapshot.errorCodeText, "P206");
  EXPECT_EQ(snapshot.errorDescription, "segment timed out");
  EXPECT_FALSE(snapshot.installHelperLaunched);
  EXPECT_EQ(snapshot.progress, (ProgressSharedState{2, 4, 61}));
  workflow->clearError();
  // Asks for a new snapshot, because the one taken above is a separate object that keeps the
  // values of its moment.
  EXPECT_EQ(workflow->snapshot().errorDescription, "");

  ApplicationContext::destroyInstance();
  EXPECT_EQ(IApplicationContext::getInstance(), nullptr);
}

TEST_F(ApplicationContextTest, AnalyticsHostsComeFromTheBundleConfiguration) {
  // Sets one host of each service and leaves the others out. The checks on acceptance and on the
  // ingest stage host show that an override affects its own environment alone, while the rest keep
  // their defaults.
  WriteConfig("SVDC",
              "<qevStageHost>events.deploy.test:8443</qevStageHost>"
              "<ingestProductionHost>ingest.deploy.test</ingestProductionHost>");
  PreInitialized({});
  const AnalyticsFramework::HostedEventHosts events =
      AnalyticsFramework::ServiceHosts::HostedEvents();
  EXPECT_EQ(events.stage, "events.deploy.test:8443");
  EXPECT_EQ(events.acceptance, "hsmessaging.talvo.example");
  const AnalyticsFramework::IngestHosts ingest = AnalyticsFramework::ServiceHosts::Ingest();
  EXPECT_EQ(ingest.production, "ingest.deploy.test");
  EXPECT_EQ(ingest.stage, "ingest-stage.talvo.example");
}

}  // namespace
