/*
 * Drives the workflow through its pre-install states one step at a time and checks where each step
 * ends and what it did on the way. A test first sets the host through the platform overrides, the
 * answers of the fake services through record_, and the run mode and install source through
 * context_. It then runs Step, or SilentStep to get the printed text as well, and compares the
 * resulting state, recorded calls, page messages, error record and log. Expectations after a step
 * list that step's calls only, while changed settings stay in force for later steps of the same
 * test.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/testing/workflow_fixture.h"
#include "core/workflow_manager.h"
#include "nelvoutils/known_folders.h"
#include "nelvoutils/system_level_mutex.h"
#include "platform/application_registry.h"
#include "platform/host_root.h"
#include "platform/os_version.h"
#include "platform/volumes.h"
#include "testbed/support/test_support.h"
#include "ui/testing/recording_view_mediator.h"

namespace {

using Texts = std::vector<std::string>;

// Used for log lines and page messages, where only a part of the text is fixed.
bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The checks run in the windowed parent on a host that reads as 12.0.0.
class PreInstallChecksTest : public coretest::WorkflowFixture {
 protected:
  // 12.0.0 lies above both minimum versions, 10.7.0 and 10.12.0, so the version check passes
  // unless a test sets another version.
  void SetUp() override {
    WorkflowFixture::SetUp();
    platform::SetOperatingSystemVersionForTesting(platform::OsVersion{12, 0, 0});
  }
  // The overrides are set through free functions and do not go away with the fixture object.
  // Without this cleanup a version, volume answer or registered application would carry over into
  // the next test.
  void TearDown() override {
    platform::ClearOperatingSystemVersionOverride();
    platform::ClearVolumeCaseSensitivityOverrides();
    platform::SetCaseSensitiveVolumesAcceptedForTesting(true);
    platform::ClearRegisteredApplications();
    WorkflowFixture::TearDown();
  }

  // The fixed code PHSP makes this an ordinary product rather than the desktop client, so an empty
  // argument gives a plain product configuration. Extra elements are placed beside the code.
  void Configure(const std::string& elements) {
    context_->config.initFromXml("<config><sapCode>PHSP</sapCode>" + elements + "</config>");
  }

  // The cast is unchecked: it relies on the fixture having put a recording mediator into the
  // context.
  uitest::RecordingViewMediator& Mediator() {
    return static_cast<uitest::RecordingViewMediator&>(*context_->viewMediator);
  }

  // An installed bundle with its executable: the bundle's path.
  std::string MakeBundle(const std::string& folder, const std::string& bundleId) {
    // The bundle's name is fixed, so a second bundle made in the same folder overwrites the first.
    const std::string bundle = folder + "/Product.app";
    // The executable named in the property list must match the file written below, or the path
    // from bundle to program leads nowhere.
    testsupport::WriteFile(bundle + "/Contents/Info.plist",
                           "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                           "<key>CFBundleIdentifier</key><string>" +
                               bundleId +
                               "</string><key>CFBundleExecutable</key><string>Product</string>"
                               "</dict></plist>");
    // The content does not matter to the detection; it only needs a file here, since a directory
    // would be turned down.
    testsupport::WriteFile(bundle + "/Contents/MacOS/Product", "program");
    return bundle;
  }
};

// The same state is run twice, first with the lock free and then with it held elsewhere. The
// argument of the handler's start tells the two roles apart: 0 for the listener, 1 for the
// hand-over.
TEST_F(PreInstallChecksTest, LocksTakenStartTheListenerAndABusyLockTheHandOver) {
  EXPECT_EQ(Step(ACQUIRE_LOCKS), CHECK_GENERAL_SYSTEM_REQUIREMENTS);
  EXPECT_EQ(Calls("OtherInstallerHandler::"), Texts{"OtherInstallerHandler::start(0)"});
  // The manager has to give up its locks first, or the lock taken below would collide with its own
  // rather than play another installer.
  manager_->releaseLocks(false);

  NelvoUtils::SystemLevelMutex other(InstallationLockId::kBootstrapper,
                                     NelvoUtils::SystemLevelMutex::Sharing::kUser);
  // An assertion, because the rest of the test means nothing unless the lock really is busy.
  ASSERT_TRUE(other.lock());
  // The state does not move on: the run waits behind a dialog while the other installer holds the
  // lock.
  EXPECT_EQ(Step(ACQUIRE_LOCKS), ACQUIRE_LOCKS);
  EXPECT_EQ(Calls("OtherInstallerHandler::"), Texts{"OtherInstallerHandler::start(1)"});
  EXPECT_EQ(manager_->getCurrentUIAction(), UI_ACTION_DIALOG_UP);
  // Given back here so that the lock is free again for whatever runs next.
  other.unlock();
}

TEST_F(PreInstallChecksTest, CaseSensitiveVolumesAreRefusedOnlyWhereTheHostSaysSo) {
  std::string userFolder;
  // The path is resolved by the same call the check uses, so the override below applies to the
  // very folder that gets probed.
  ASSERT_TRUE(
      NelvoUtils::GetKnownFolderPath(NelvoUtils::KnownFolder::kUserFrameworkFolder, userFolder));
  const std::string root = platform::Root();
  // Linux volumes are case-sensitive, and the host accepts them.
  EXPECT_EQ(Step(CHECK_GENERAL_SYSTEM_REQUIREMENTS), CHECK_FOR_PROXY);

  // From here on the host refuses case-sensitive volumes, which makes the probes count for all the
  // cases and for the windowed run at the end.
  platform::SetCaseSensitiveVolumesAcceptedForTesting(false);
  struct Case {
    // An empty optional stands for a probe that cannot answer. In the last two rows one volume is
    // case-sensitive and the other gives no answer, and the check passes because it needs both
    // answers.
    std::optional<bool> root, user;
    const char* message;  // logged with error 22; null: the check passes
  } cases[] = {
      {true, false, "Drive is Case sensitive. Cannot Install."},
      {true, true, "Drive is Case sensitive. Cannot Install."},
      {false, true, "User folder is Case sensitive. Cannot Install."},
      {false, false, nullptr},
      {true, std::nullopt, nullptr},  // a probe that cannot answer raises nothing
      {std::nullopt, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.root.value_or(-1) << "/" << c.user.value_or(-1));
    platform::SetVolumeCaseSensitivityForTesting(root, c.root);
    platform::SetVolumeCaseSensitivityForTesting(userFolder, c.user);
    // The log grows over all the cases. Its length before the step marks where this case's lines
    // begin, so a message from an earlier row cannot satisfy or spoil this one.
    const std::string logBefore = KepLog();
    const std::string printed = SilentStep(CHECK_GENERAL_SYSTEM_REQUIREMENTS);
    const std::string logged = KepLog().substr(logBefore.size());
    if (c.message == nullptr) {
      EXPECT_EQ(manager_->getCurrentState(), CHECK_FOR_PROXY);
      // Nothing printed means that the silent run met no error.
      EXPECT_EQ(printed, "");
      EXPECT_FALSE(Has(logged, "Case sensitive"));
    } else {
      // The same code 22 is printed and kept as the exit code whichever volume is at fault; only
      // the log tells them apart.
      EXPECT_EQ(printed, "Installation failed with error code: 22\n");
      EXPECT_EQ(manager_->getExitCode(), 22);
      EXPECT_TRUE(Has(logged, c.message)) << logged;
    }
  }

  // A windowed run shows the error, without retry, and stays.
  platform::SetVolumeCaseSensitivityForTesting(root, true);
  // The last row left the root without an answer and the user folder case-sensitive. Setting the
  // root again gives both answers, so this step is refused, now in a window.
  context_->isSilent = false;
  EXPECT_EQ(Step(CHECK_GENERAL_SYSTEM_REQUIREMENTS), CHECK_GENERAL_SYSTEM_REQUIREMENTS);
  EXPECT_EQ(manager_->getCurrentUIAction(), UI_ACTION_DIALOG_UP);
  // Comes from the false that the check passes along with its error.
  EXPECT_EQ(Record().retryFlag, 0);
  // The size is asserted first because the next line reads the first element.
  ASSERT_EQ(PageMessages().size(), 1u);
  EXPECT_TRUE(Has(PageMessages()[0], "showErrorAlert(")) << PageMessages()[0];
}

TEST_F(PreInstallChecksTest, ATranslatedPreDeliveredBuildMustBeForArm) {
  // With this kind the context reports a translated process, which is one of the three conditions
  // for the refusal.
  context_->processorKind = 2;  // running translated
  // Only source 1 with a platform other than "macarm64" is refused, and an empty platform counts
  // as another one. Source 5 has the same wrong platform as a refused row and still passes.
  struct Case {
    int32_t source;
    const char* platform;
    bool refused;
  } cases[] = {
      {1, "macarm64", false}, {1, "osx10", true},
      {1, "", true},          {0, "osx10", false},  // the download source never checks
      {5, "osx10", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.source << " " << c.platform);
    context_->installSource = c.source;
    manager_->tvdApplication.tvdPlatform = c.platform;
    const std::string printed = SilentStep(CHECK_GENERAL_SYSTEM_REQUIREMENTS);
    if (c.refused) {
      // Code 25 belongs to the architecture check, which shows that neither the volume check
      // before it nor the version check after it stopped the run.
      EXPECT_EQ(printed, "Installation failed with error code: 25\n");
      EXPECT_TRUE(Has(KepLog(), "The application is not supported on macarm64."));
    } else {
      EXPECT_EQ(printed, "");
      EXPECT_EQ(manager_->getCurrentState(), CHECK_FOR_PROXY);
    }
  }
  // A native process never checks.
  context_->processorKind = 1;
  // The platform is still "osx10" from the last row. With source 1 a translated process would be
  // refused for it, so only the native kind lets this step pass.
  context_->installSource = 1;
  EXPECT_EQ(SilentStep(CHECK_GENERAL_SYSTEM_REQUIREMENTS), "");
  EXPECT_EQ(manager_->getCurrentState(), CHECK_FOR_PROXY);
}

// Covers both minimum versions from both sides, with the install source deciding which of them
// applies.
TEST_F(PreInstallChecksTest, AnOlderSystemFailsTheDownloadedInstallerOnly) {
  // The first argument is empty because the check sends this event without a name.
  const std::string olderOsEvent =
      "IngestWrapper::sendEvent(,Boot Strap,detect,vd-installer,older-os)";
  // 10.11.6 is too old for source 0, which needs 10.12.0, but fine for 1 and 5, which need 10.7.0.
  // Exactly 10.12.0 passes, since only a minimum above the running version fails. 10.6.9 is too
  // old even for source 1.
  struct Case {
    platform::OsVersion version;
    int32_t source;
    bool passes;
  } cases[] = {
      {{10, 11, 6}, 0, false}, {{10, 11, 6}, 1, true}, {{10, 11, 6}, 5, true},
      {{10, 12, 0}, 0, true},  {{10, 6, 9}, 1, false}, {{12, 0, 0}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.version.major << "." << c.version.minor << " from " << c.source);
    platform::SetOperatingSystemVersionForTesting(c.version);
    context_->installSource = c.source;
    // In a window a refusal leaves the state where it was, which is what the failing rows expect;
    // a silent run would go on to terminate.
    context_->isSilent = false;
    const WorkflowStateId after = Step(CHECK_GENERAL_SYSTEM_REQUIREMENTS);
    if (c.passes) {
      EXPECT_EQ(after, CHECK_FOR_PROXY);
      // The event is sent on refusal only, so a pass must leave no trace of it.
      EXPECT_TRUE(Calls("IngestWrapper::sendEvent").empty());
    } else {
      EXPECT_EQ(after, CHECK_GENERAL_SYSTEM_REQUIREMENTS);
      EXPECT_EQ(Calls("IngestWrapper::sendEvent"), Texts{olderOsEvent});
    }
  }
}

TEST_F(PreInstallChecksTest, TheOlderSystemDialogOffersAnOlderInstallerWhenThereIsOne) {
  // Below 10.12.0 but above 10.7.0, so the step fails only because the source is not a
  // pre-delivered one.
  platform::SetOperatingSystemVersionForTesting(platform::OsVersion{10, 11, 0});
  const std::string base = "vdq.error.init.compatibility.osVersion.misMatch.";
  // Only the exact lower-case "true" counts as an available legacy installer. "TRUE" and an empty
  // element both lead to the upgrade text with the quit button alone.
  struct Case {
    const char* legacy;
    std::string dialog;
  } cases[] = {
      // Button set 5 (download, quit) or 0 (quit only).
      {"true", "showErrorAlert(" + base + "sumiraOneAvailable.mac,download,21,,"},
      {"TRUE", "showErrorAlert(" + base + "upgradeOS,quitInstallation,21,,"},
      {"", "showErrorAlert(" + base + "upgradeOS,quitInstallation,21,,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legacy);
    Configure(std::string("<legacySumiraAvailable>") + c.legacy + "</legacySumiraAvailable>");
    EXPECT_EQ(Step(CHECK_GENERAL_SYSTEM_REQUIREMENTS), CHECK_GENERAL_SYSTEM_REQUIREMENTS);
    // The row holds the part that varies; the title and the remaining arguments are the same for
    // each dialog and are added here.
    EXPECT_EQ(PageMessages(), Texts{c.dialog + "vdq.error.install.title,,false,,)"});
    EXPECT_EQ(DialogTextsMissing(), Texts{});
    EXPECT_EQ(Record().errorDetail, "older-os");
    // The number is the one shown in the dialog, with a K in front for the framework error kind.
    // The translation question's K703 is formed the same way.
    EXPECT_EQ(Record().errorCodeText, "K21");
    EXPECT_EQ(manager_->getCurrentUIAction(), UI_ACTION_DIALOG_UP);
  }
  EXPECT_TRUE(Has(KepLog(), "Current OS is not supported."));

  // Silent: 21 printed and kept as the run's exit code; the event still goes.
  EXPECT_EQ(SilentStep(CHECK_GENERAL_SYSTEM_REQUIREMENTS),
            "Installation failed with error code: 21\n");
  EXPECT_EQ(manager_->getExitCode(), 21);
  // The error handler has already moved the silent run to its end, yet the event checked next is
  // still sent, because the check goes on past the handler.
  EXPECT_EQ(manager_->getCurrentState(), TERMINATE_ZEQ);
  EXPECT_EQ(Calls("IngestWrapper::sendEvent"),
            Texts{"IngestWrapper::sendEvent(,Boot Strap,detect,vd-installer,older-os)"});
}

TEST_F(PreInstallChecksTest, AnUnreadableSystemVersionPassesWithAWarning) {
  // No value stands for a host whose version cannot be read.
  platform::SetOperatingSystemVersionForTesting(std::nullopt);
  // The step passes without comparing anything, and the warning in the log is the only sign of it.
  EXPECT_EQ(Step(CHECK_GENERAL_SYSTEM_REQUIREMENTS), CHECK_FOR_PROXY);
  EXPECT_TRUE(Has(KepLog(), "[WARN]")) << KepLog();
  EXPECT_TRUE(Has(KepLog(), "Current OS version could not be read"));
  // The older system event belongs to the comparison's failure, which this run never gets to.
  EXPECT_TRUE(Calls("IngestWrapper::sendEvent").empty());
}

TEST_F(PreInstallChecksTest, FoundProxyCredentialsReachTheFourReceivers) {
  // These three fields play a system proxy that the profile has found, with its user name and
  // password.
  record_->systemProxyFound = true;
  record_->systemProxyUserName = "proxy-user";
  record_->systemProxyPassword = "proxy-secret";
  EXPECT_EQ(Step(CHECK_FOR_PROXY), CHECK_FOR_NETWORK);
  // The order matters: the profile is asked whether it is initialized, then whether credentials
  // exist, and only then told to use them. It is the fourth receiver and the only one called
  // without the values.
  EXPECT_EQ(Calls("UserProfile::"),
            (Texts{"UserProfile::isKvlInitialized", "UserProfile::getProxyCredentials",
                   "UserProfile::setProxyCredentials"}));
  EXPECT_EQ(Calls("ViewMediator::setProxyCredentials"),
            Texts{"ViewMediator::setProxyCredentials(proxy-user,proxy-secret)"});
  EXPECT_EQ(Calls("QEVWrapper::setProxyCredentials"),
            Texts{"QEVWrapper::setProxyCredentials(proxy-user,proxy-secret)"});
  EXPECT_EQ(Calls("IngestWrapper::setProxyCredentials"),
            Texts{"IngestWrapper::setProxyCredentials(proxy-user,proxy-secret)"});

  // None found: nobody is told; a silent run skips the network, from a
  // pre-delivered layout to the state that counts its products.
  record_->systemProxyFound = false;
  // Also holds for the loop below, where only the install source changes.
  context_->isSilent = true;
  EXPECT_EQ(Step(CHECK_FOR_PROXY), DOWNLOAD_AND_LOAD_QFX);
  // The question is still asked, but the profile's own setter is missing from the list because the
  // answer was no.
  EXPECT_EQ(Calls("UserProfile::"),
            (Texts{"UserProfile::isKvlInitialized", "UserProfile::getProxyCredentials"}));
  EXPECT_TRUE(Calls("ViewMediator::setProxyCredentials").empty());
  EXPECT_TRUE(Calls("QEVWrapper::setProxyCredentials").empty());
  // Both pre-delivered sources leave the silent path at the catalogue state instead of going
  // straight to the package library.
  for (const int32_t source : {1, 5}) {
    context_->installSource = source;
    EXPECT_EQ(Step(CHECK_FOR_PROXY), DOWNLOAD_TVD_APPLICATION_XML);
  }
}

TEST_F(PreInstallChecksTest, TheNetworkStateDecidesTheNextStep) {
  // Online: on to the platform.
  record_->networkState = 1;
  EXPECT_EQ(Step(CHECK_FOR_NETWORK), CHECK_FOR_PLATFORM_COMPATIBILITY);
  // The status screen comes up before the network is asked, so it is the first message in all
  // three parts of this test.
  EXPECT_EQ(PageMessages(), Texts{"showSpinnerScreen"});
  // The 0 is the unforced question.
  EXPECT_EQ(Calls("UserProfile::getNetworkState"), Texts{"UserProfile::getNetworkState(0)"});

  // Credentials needed: the prompt, and the loop waits for the answer.
  record_->networkState = 2;
  // No new state is set while the prompt is open, so the step ends where it began.
  EXPECT_EQ(Step(CHECK_FOR_NETWORK), CHECK_FOR_NETWORK);
  EXPECT_EQ(PageMessages(), (Texts{"showSpinnerScreen", "showProxyAlert"}));
  EXPECT_EQ(manager_->getCurrentUIAction(), UI_ACTION_DIALOG_UP);

  // Unreachable: the health check is forced and 206 offered with retry.
  record_->networkState = 3;
  EXPECT_EQ(Step(CHECK_FOR_NETWORK), CHECK_FOR_NETWORK);
  // The first question is the step's own. The forced one, shown as 1, and the question after it
  // come from the handling of the network error.
  EXPECT_EQ(Calls("UserProfile::getNetworkState"),
            (Texts{"UserProfile::getNetworkState(0)", "UserProfile::getNetworkState(1)",
                   "UserProfile::getNetworkState(0)"}));
  EXPECT_EQ(Record().errorDetail, "CDN_SERVER_ERROR");
  // Unlike the case-sensitive volume error, this one can go away by itself, so a retry is offered.
  EXPECT_EQ(Record().retryFlag, 1);
  // The status screen is the first message, so the error is looked for in the second.
  ASSERT_EQ(PageMessages().size(), 2u);
  EXPECT_TRUE(Has(PageMessages()[1], "showErrorAlert(")) << PageMessages()[1];
}

TEST_F(PreInstallChecksTest, ThePlatformCheckAsksTheCatalogue) {
  // The desktop client's own installer has nothing to check.
  Configure("");
  // SVDC is the code of the desktop client. It replaces the ordinary product set just before, and
  // the step then leaves without asking the catalogue anything.
  context_->config.initFromXml("<config><sapCode>SVDC</sapCode></config>");
  EXPECT_EQ(Step(CHECK_FOR_PLATFORM_COMPATIBILITY), SHOW_WELCOME_SCREEN);
  EXPECT_TRUE(Calls("ProductsData::").empty());

  // An empty catalogue goes to the welcome screen without the translation question.
  Configure("");
  record_->hasProductVersions = false;
  // Switched on deliberately: the step must still go to the welcome screen, which shows that an
  // empty catalogue is dealt with before the translation question.
  record_->translationModeEnabled = true;
  EXPECT_EQ(Step(CHECK_FOR_PLATFORM_COMPATIBILITY), SHOW_WELCOME_SCREEN);
  // The list ends with the question about versions, so the translation mode was not even looked
  // up.
  EXPECT_EQ(Calls("ProductsData::"),
            (Texts{"ProductsData::fetchProductsData(PHSP,1)", "ProductsData::hasProductVersions"}));
  EXPECT_TRUE(PageMessages().empty());

  // A translated build is confirmed first.
  record_->hasProductVersions = true;
  EXPECT_EQ(Step(CHECK_FOR_PLATFORM_COMPATIBILITY), CHECK_FOR_PLATFORM_COMPATIBILITY);
  // The number 703 is not part of the page message; it shows up only in the error record, checked
  // below.
  EXPECT_EQ(PageMessages(),
            Texts{"showConfirmationAlert(vdq.error.install.translated.version.macarm64,"
                  "vdq.error.install.translated.version.title,,continue)"});
  EXPECT_EQ(DialogTextsMissing(), Texts{});
  EXPECT_EQ(Record().errorCodeText, "K703");
  EXPECT_EQ(manager_->getCurrentUIAction(), UI_ACTION_DIALOG_UP);

  // The catalogue still has versions from the part before, so switching off translation alone lets
  // the step move on to the product check.
  record_->translationModeEnabled = false;
  EXPECT_EQ(Step(CHECK_FOR_PLATFORM_COMPATIBILITY), CHECK_PRODUCT_SYSTEM_REQUIREMENTS);
  EXPECT_TRUE(PageMessages().empty());
}

TEST_F(PreInstallChecksTest, AnInstallerThatIsNotInAppSkipsTheProductCheck) {
  // Gives the app store detection something to look for; with an empty identifier it would send no
  // event.
  record_->bundleId = "com.talvo.product";
  EXPECT_EQ(Step(CHECK_PRODUCT_SYSTEM_REQUIREMENTS), SHOW_WELCOME_SCREEN);
  EXPECT_EQ(Calls("ProductsData::getBundleId"), Texts{"ProductsData::getBundleId"});
  // Neither the hardware summary nor the version search is requested, since the step returns
  // before both.
  EXPECT_TRUE(Calls("CompatibilityCheck::").empty());
  // The app-store detection ran all the same.
  EXPECT_EQ(Calls("IngestWrapper::sendEvent"),
            Texts{"IngestWrapper::sendEvent(zeq-appstore-installed-product,Boot Strap,detect,"
                  "non-vdd-install,no){event.build=com.talvo.product}"});
}

TEST_F(PreInstallChecksTest, TheProductCheckResultsGiveTheirEventsAndDialogs) {
  // Without the in-app element the step would skip the check and go straight to the welcome
  // screen. The product name fills the placeholder in the text below.
  Configure("<isInAppInstaller>true</isInAppInstaller><productName>Phot</productName>");
  // The product's placeholder appears twice, so the expected "Phot needs 10.15; Phot stays."
  // proves that each occurrence is replaced.
  Mediator().localizedStrings["vdq.error.product.update.details"] =
      "{appName} needs {minOS}; {appName} stays.";
  const std::string ingestMap = "{vdq.latest_applicable_version=fake}";
  // The result is the verdict of the version search. The fail kind, minimum version and messages
  // choose among the three dialogs for result 1: generic when the kind is -1 and no version is
  // given, the filled template when the kind is -1 with a version, and the check's own messages
  // for another kind. The last row has a minimum version too, and its messages still win.
  struct Case {
    int32_t result;
    int32_t failKind;
    std::string minimumOS;
    Texts failing;
    std::string event, value, detail;
    WorkflowStateId after;
    Texts page;
  } cases[] = {
      {0,
       -1,
       "",
       {},
       "zeq-compatibility-check-pass",
       "current-version-compatible",
       "",
       SHOW_WELCOME_SCREEN,
       {}},
      {2,
       -1,
       "",
       {},
       "zeq-compatibility-check-old-version",
       "older-version-compatible",
       "older-version-compatible",
       CHECK_PRODUCT_SYSTEM_REQUIREMENTS,
       {"showErrorAlert(vdq.error.init.compatibility.product.olderVersionAvailable,continue,,,"
        "vdq.error.init.compatibility.product.olderVersionAvailable.title,,false,,)"}},
      {1,
       -1,
       "",
       {},
       "zeq-compatibility-check-fail",
       "not-compatible",
       "not-compatible-generic",
       CHECK_PRODUCT_SYSTEM_REQUIREMENTS,
       {"showErrorAlert(vdq.error.init.compatibility.product.generic,systemReq,21,,"
        "vdq.error.init.compatibility.product.generic.title,,false,product.generic,)"}},
      {1,
       -1,
       "10.15",
       {},
       "zeq-compatibility-check-fail",
       "not-compatible",
       "not-compatible-minOs",
       CHECK_PRODUCT_SYSTEM_REQUIREMENTS,
       {"showIncompatibilityAlert(vdq.error.product.updateRequired,"
        "vdq.error.product.updateRequired.title,21,systemReq,"
        "Phot needs 10.15; Phot stays.)"}},
      {1,
       1,
       "10.15",
       {"Too little memory", "No graphics"},
       "zeq-compatibility-check-fail",
       "not-compatible",
       "not-compatible",
       CHECK_PRODUCT_SYSTEM_REQUIREMENTS,
       {"showIncompatibilityAlert(vdq.error.product.updateRequired,"
        "vdq.error.product.updateRequired.title,21,systemReq,"
        "Too little memory|No graphics)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail + " " + std::to_string(c.result));
    record_->applicableVersionResult = c.result;
    record_->scriptFailKind = c.failKind;
    record_->minimumOSVersionRequired = c.minimumOS;
    record_->scriptFailingMessages = c.failing;
    EXPECT_EQ(Step(CHECK_PRODUCT_SYSTEM_REQUIREMENTS), c.after);
    // The hardware summary must come before the search for a version.
    EXPECT_EQ(Calls("CompatibilityCheck::"),
              (Texts{"CompatibilityCheck::fetchHardwareSummary(1)",
                     "CompatibilityCheck::findLatestApplicableVersion(-1)"}));
    // Each receiver has to get its own parameter set. The two differ in their keys, so a mix-up
    // between them would show here or in the next expectation.
    EXPECT_EQ(Calls("QEVWrapper::sendServiceEventWithParams"),
              Texts{"QEVWrapper::sendServiceEventWithParams(" + c.event + ")" +
                    "{eventType=" + c.event + ";latestApplicableVersion=fake}"});
    EXPECT_EQ(Calls("IngestWrapper::sendEvent"),
              Texts{"IngestWrapper::sendEvent(" + c.event + ",Boot Strap,detect,system," + c.value +
                    ")" + ingestMap});
    EXPECT_EQ(Record().errorDetail, c.detail);
    EXPECT_EQ(PageMessages(), c.page);
    EXPECT_EQ(DialogTextsMissing(), Texts{});
    // Only a row that shows a dialog leaves the run waiting for an answer; the passing row has
    // none.
    EXPECT_EQ(manager_->getCurrentUIAction(),
              c.page.empty() ? UI_ACTION_NONE : UI_ACTION_DIALOG_UP);
  }
}

TEST_F(PreInstallChecksTest, AnAppStoreCopyOfTheProductIsFound) {
  // The two expected events differ only in their answer, and both carry the bundle identifier.
  const std::string yes =
      "IngestWrapper::sendEvent(zeq-appstore-installed-product,Boot Strap,"
      "detect,non-vdd-install,yes){event.build=com.talvo.product}";
  const std::string no =
      "IngestWrapper::sendEvent(zeq-appstore-installed-product,Boot Strap,"
      "detect,non-vdd-install,no){event.build=com.talvo.product}";
  record_->bundleId = "com.talvo.product";

  // None registered, and none under the applications folder.
  manager_->detectAppStoreProduct();
  // A miss is reported as well, and the launch path stays empty.
  EXPECT_EQ(Calls("IngestWrapper::sendEvent"), Texts{no});
  EXPECT_EQ(manager_->getAppStoreLaunchPath(), "");

  // One in a trash folder does not count.
  Forget();
  // The bundle is complete, with property list and program, and it is registered. Its place in the
  // trash folder is therefore the only thing that can rule it out.
  platform::RegisterApplication(
      "com.talvo.product", MakeBundle(home_ + "/.local/share/Trash/files", "com.talvo.product"));
  manager_->detectAppStoreProduct();
  EXPECT_EQ(Calls("IngestWrapper::sendEvent"), Texts{no});
  // The opening bracket keeps calls of sendServiceEventWithParams out of the match.
  EXPECT_TRUE(Calls("QEVWrapper::sendServiceEvent(").empty());

  // An installed one is recorded with both events.
  Forget();
  // Removes the copy in the trash. The new bundle below is not registered, so it has to be found
  // through its place on the disk.
  platform::ClearRegisteredApplications();
  const std::string bundle = MakeBundle(root_ / "opt", "com.talvo.product");
  manager_->detectAppStoreProduct();
  // The recorded path is that of the program inside the bundle, not of the bundle itself.
  EXPECT_EQ(manager_->getAppStoreLaunchPath(), bundle + "/Contents/MacOS/Product");
  EXPECT_EQ(Calls("QEVWrapper::sendServiceEvent("),
            Texts{"QEVWrapper::sendServiceEvent(zeq-appstore-installed-product)"});
  EXPECT_EQ(Calls("IngestWrapper::sendEvent"), Texts{yes});
  EXPECT_TRUE(Has(KepLog(), "Found product launch path : " + bundle + "/Contents/MacOS/Product"));

  // No bundle identifier in the catalogue: nothing at all.
  Forget();
  // The bundle from the part before is still on the disk, so the silence that follows comes from
  // the missing identifier and not from a failed search.
  record_->bundleId = "";
  manager_->detectAppStoreProduct();
  EXPECT_TRUE(Calls("IngestWrapper::").empty());
}

}  // namespace
