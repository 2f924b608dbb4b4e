/*
 * Drives WorkflowManager through the states that read the client's description, find and load the
 * signed install library, run it and hand over afterwards. Tests prime record_ (what the doubles
 * answer) and context_ (how the run was started), run one state, then compare the next state, the
 * recorded calls, the log and the printed error. The first fixture covers the description and
 * library steps; the second derives from it and runs a loaded library from a script file. There
 * the order matters: Load must succeed before Install, and Install writes its script before the
 * step starts the library's thread.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/qfx_library.h"
#include "core/testing/workflow_fixture.h"
#include "core/workflow_manager.h"
#include "platform/code_signature.h"
#include "testbed/signing/signing.h"
#include "testbed/support/build_paths.h"
#include "testbed/support/test_support.h"

namespace {

using Texts = std::vector<std::string>;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The signed package-install library double at `path`.
void PlaceLibrary(
    const std::string& path,
    const std::function<void(const std::string&)>& sign = [](const std::string& p) {
      // Signing comes after the copy because the signature has to match the bytes that end up at
      // the path.
      testbed::SignFile(p, testbed::MakerIdentity());
    }) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // Overwriting lets one test place the library at the same path repeatedly, as the table-driven
  // cases do.
  std::filesystem::copy_file(build_paths::kFakeQfx, path,
                             std::filesystem::copy_options::overwrite_existing);
  // Passing nullptr gives an empty std::function, which is how a test asks for an unsigned
  // library; calling it unchecked would throw std::bad_function_call.
  if (sign)
    sign(path);
}

// The elevated states run in a process with administrator rights; the maker's
// test root is the signing anchor.
class TvdInstallStatesTest : public coretest::WorkflowFixture {
 protected:
  // The base runs first because it provides the context_ changed here. The anchor must be in place
  // before a test validates a library, or the maker's signature would have no root to lead to.
  void SetUp() override {
    WorkflowFixture::SetUp();
    context_->isAdmin = true;
    platform::SetCodeSigningAnchorPath(testbed::MakerRootPath());
  }
  void TearDown() override {
    // The anchor is set through a free function rather than a fixture member, so it is changed
    // back here explicitly instead of going away with the fixture.
    platform::SetCodeSigningAnchorPath("");
    WorkflowFixture::TearDown();
  }

  // The library step on the test's thread, silent so a failure prints its code.
  std::string SilentLibraryStep() {
    // Calls the state's handler directly instead of through Step, so the captured output and the
    // new state are complete on return and no polling is needed. The context stays silent
    // afterwards, and Forget drops earlier records so that a test sees the calls of this step
    // alone.
    context_->isSilent = true;
    manager_->setCurrentState(DOWNLOADING_QFX);
    Forget();
    testing::internal::CaptureStdout();
    manager_->handleDownloadQFXState();
    return testing::internal::GetCapturedStdout();
  }

  std::string DownloadFolder() { return context_->getTempExtractionPath() + "/RUVID"; }
  std::string EsdLibrary() const { return bundleFolder_ + "/resources/TalvoQFX.dylib"; }
};

// The parser is reached only when a path is given: the empty path returns false with no
// TvdApplication call recorded, while the real path yields exactly one call carrying that path.
// The version and platform then appear in the manager's tvdApplication, and an unreadable file
// makes the same call return false.
TEST_F(TvdInstallStatesTest, APreDeliveredLayoutIsReadThroughTheRealReader) {
  record_->tvdVersion = "5.2.0.13";
  record_->tvdPlatform = "macarm64";
  WorkflowManager plain(*context_, context_->neighbours());
  EXPECT_FALSE(plain.initializeApplicationXML(""));
  EXPECT_TRUE(Calls("TvdApplication::").empty());
  EXPECT_TRUE(plain.initializeApplicationXML("/layout/packages/ApplicationInfo.xml"));
  EXPECT_EQ(Calls("TvdApplication::"), Texts{"TvdApplication::parseApplicationInfoXMLFromPath("
                                             "/layout/packages/ApplicationInfo.xml)"});
  EXPECT_EQ(plain.tvdApplication.tvdVersion, "5.2.0.13");
  EXPECT_EQ(plain.tvdApplication.tvdPlatform, "macarm64");
  record_->applicationInfoReadable = false;
  EXPECT_FALSE(plain.initializeApplicationXML("/layout/packages/ApplicationInfo.xml"));
}

// Both sources go straight to the library step without a download or a parse, so the client's
// share must come from elsewhere: with three asynchronous products it is 70. The exact match in
// the second round also relies on Step starting with no messages left from the first.
TEST_F(TvdInstallStatesTest, APreDeliveredRunSkipsTheDescriptionAndWeighsTheClient) {
  for (int32_t source : {1, 5}) {
    context_->installSource = source;
    record_->asyncProductCount = 3;
    EXPECT_EQ(Step(DOWNLOAD_TVD_APPLICATION_XML), DOWNLOAD_AND_LOAD_QFX);
    EXPECT_EQ(PageMessages(), Texts{"updateTVDInstallWeightage(70)"});
    EXPECT_TRUE(Calls("AssetDownloader::").empty());
    EXPECT_TRUE(Calls("TvdApplication::").empty());
  }
}

// Covers the three outcomes of the step: a parsed description moves on to the library, a failed
// parse ends with a code, and a failed download leaves the state alone. On success the version is
// passed to the gateway and the page gets progress 2 before its weightages, which add up to 100
// (72 + 1 + 27).
TEST_F(TvdInstallStatesTest, TheDescriptionsParseDecidesTheNextStep) {
  record_->tvdVersion = "5.2.0.13";
  record_->totalAssetSize = 55000000;
  context_->config.initFromXml("<config><isInAppInstaller>true</isInAppInstaller></config>");
  EXPECT_EQ(Step(DOWNLOAD_TVD_APPLICATION_XML), DOWNLOAD_AND_LOAD_QFX);
  EXPECT_EQ(Calls("MessageGateway::setTvdVersion"),
            Texts{"MessageGateway::setTvdVersion(5.2.0.13)"});
  EXPECT_EQ(PageMessages(),
            (Texts{"updateTVDProgress(2)",
                   "updateInstallWeightage({\"asyncWeightage\":\"72\",\"productWeightage\":\"1\","
                   "\"tvdWeightage\":\"27\"})"}));

  // The code depends on both columns: 25 needs result 2 together with a translated process, and
  // the other three combinations give 48. Listing all four shows that neither condition is enough
  // alone.
  struct Case {
    int32_t result;
    bool translated;
    const char* printed;
  } cases[] = {
      {1, false, "Installation failed with error code: 48\n"},
      {2, false, "Installation failed with error code: 48\n"},
      {1, true, "Installation failed with error code: 48\n"},
      {2, true, "Installation failed with error code: 25\n"},  // the wrong build for the machine
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.result << " translated " << c.translated);
    record_->applicationInfoResult = c.result;
    // The manager learns about translation from processorKind: 2 stands for a translated process
    // here and 1 for a native one.
    context_->processorKind = c.translated ? 2 : 1;
    EXPECT_EQ(SilentStep(DOWNLOAD_TVD_APPLICATION_XML), c.printed);
    EXPECT_TRUE(Calls("MessageGateway::setTvdVersion").empty());
    // The log line follows the parse result alone, so result 2 logs the missing application nodes
    // whether it prints 48 or 25.
    EXPECT_TRUE(Has(KepLog(), c.result == 2
                                  ? "Failed to get application nodes in applicationInfo xml"
                                  : "Failed in reading applicationInfo xml"));
  }

  // A failed download raised its own error: nothing is read, the state stays.
  context_->isSilent = false;
  record_->applicationsXmlDownloaded = false;
  // Staying in the same state, with no parser call, shows that the step returned before touching a
  // file that was not fetched.
  EXPECT_EQ(Step(DOWNLOAD_TVD_APPLICATION_XML), DOWNLOAD_TVD_APPLICATION_XML);
  EXPECT_TRUE(Calls("TvdApplication::").empty());
  EXPECT_TRUE(Has(KepLog(), "Failed in  downloading application xml at path "));
}

// Calls updateInstallWeightage directly with the same 55000000 bytes each time, so that only the
// configuration and the asynchronous support change the outcome. The three shares are sent as
// strings and add up to 100 in both messages: 72 + 1 + 27 by size, or 0 + 0 + 100 when the client
// is all there is.
TEST_F(TvdInstallStatesTest, TheWeightagesFollowTheKindOfInstaller) {
  // An in-app installer shares the bar by size.
  context_->config.initFromXml(
      "<config><isInAppInstaller>true</isInAppInstaller><productSize>0</productSize></config>");
  manager_->updateInstallWeightage(55000000);
  EXPECT_EQ(PageMessages(),
            Texts{"updateInstallWeightage({\"asyncWeightage\":\"72\",\"productWeightage\":\"1\","
                  "\"tvdWeightage\":\"27\"})"});

  // Otherwise the page keeps its own unless asynchronous install is unsupported.
  context_->config.initFromXml("<config/>");
  // The message from the in-app case must be dropped first, or the check for no messages below
  // would fail on it.
  Forget();
  record_->asyncInstallSupported = true;
  manager_->updateInstallWeightage(55000000);
  EXPECT_TRUE(PageMessages().empty());
  EXPECT_TRUE(Has(KepLog(), "Inside updateInstallWeightage, installWeightage is default"));
  record_->asyncInstallSupported = false;
  manager_->updateInstallWeightage(55000000);
  EXPECT_EQ(PageMessages(),
            Texts{"updateInstallWeightage({\"asyncWeightage\":\"0\",\"productWeightage\":\"0\","
                  "\"tvdWeightage\":\"100\"})"});
}

TEST_F(TvdInstallStatesTest, AMachineCopyAsNewAsThePackageIsUsed) {
  PlaceLibrary(MachineQFXLibraryPath());
  // The double is 5.2.0.13: an equal package version keeps the machine copy.
  manager_->tvdApplication.bootstrapperVersion = "5.2.0.13";
  EXPECT_EQ(SilentLibraryStep(), "");
  EXPECT_EQ(manager_->getCurrentState(), INSTALL_TVD);
  EXPECT_TRUE(manager_->qfxLibrary().isLoaded());
  EXPECT_TRUE(Calls("AssetDownloader::").empty());
  EXPECT_TRUE(Has(KepLog(), "QFX dll is latest on machine"));
  // The library is found in the download folder although no download was recorded, so the step put
  // the machine copy there itself.
  EXPECT_TRUE(testsupport::Inspect(DownloadFolder() + "/TalvoQFX.dylib").exists);
}

TEST_F(TvdInstallStatesTest, ThePackagesMarkerChoosesTheLibrary) {
  PlaceLibrary(MachineQFXLibraryPath());
  manager_->tvdApplication.bootstrapperVersion = "5.2.0.14";
  manager_->tvdApplication.bootstrapperManifestUrl = "https://cdn.example/ruvid.xml";
  struct Case {
    int markers;
    bool loads;
  } cases[] = {{1, true}, {2, false}, {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.markers);
    // The package lays a signed library beside each marker, and an unsigned
    // one at its top.
    record_->downloadPackage = [&c](const std::string&, const std::string& folder) {
      // Left unsigned on purpose: if this copy were chosen while a single marker exists, the first
      // case would fail instead of loading.
      PlaceLibrary(folder + "/TalvoQFX.dylib", nullptr);
      // Each marker gets its own folder, so two markers mean set0 and set1, each with a library
      // that would pass the signature check by itself.
      for (int i = 0; i < c.markers; ++i) {
        const std::string inner = folder + "/set" + std::to_string(i);
        PlaceLibrary(inner + "/TalvoQFX.dylib");
        testsupport::WriteFile(inner + "/package.qfxx", "marker");
      }
      return true;
    };
    // A new manager for each case keeps a library loaded in the first round from answering for the
    // later ones; only the application description is carried over from manager_.
    WorkflowManager manager(*context_, context_->neighbours());
    manager.tvdApplication = manager_->tvdApplication;
    context_->isSilent = true;
    Forget();
    testing::internal::CaptureStdout();
    const bool loaded = manager.validateQFXLibrary();
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Calls("AssetDownloader::"),
              Texts{"AssetDownloader::downloadPackage(https://cdn.example/ruvid.xml," +
                    DownloadFolder() + ")"});
    EXPECT_EQ(loaded, c.loads);
    EXPECT_EQ(printed, c.loads ? "" : "Installation failed with error code: 42\n");
  }

  // A failed package download raised its own error.
  record_->downloadPackage = [](const std::string&, const std::string&) { return false; };
  EXPECT_FALSE(manager_->validateQFXLibrary());
  EXPECT_TRUE(Has(KepLog(), "Failed in download QFX "));
}

// The cases fail at successive stages. No signature, or one from another anchor, gives 42; a
// signature that is not the maker's gives 72; a file the maker signed that is no shared object
// passes both checks and fails on loading with 1. Only that last case sets an error detail.
TEST_F(TvdInstallStatesTest, ALibraryThatFailsItsCheckIsNeverLoaded) {
  // With this source the library is taken from the bundle's resources folder, where each case
  // places its file, so no download is involved.
  context_->installSource = 1;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> place;
    const char* printed;
    const char* detail;
  } cases[] = {
      {"unsigned", [](const std::string& p) { PlaceLibrary(p, nullptr); },
       "Installation failed with error code: 42\n", ""},
      {"another anchor",
       [](const std::string& p) {
         PlaceLibrary(
             p, [](const std::string& f) { testbed::SignFile(f, testbed::OtherAnchorIdentity()); });
       },
       "Installation failed with error code: 42\n", ""},
      {"not the maker",
       [](const std::string& p) {
         PlaceLibrary(
             p, [](const std::string& f) { testbed::SignFile(f, testbed::StrangerIdentity()); });
       },
       "Installation failed with error code: 72\n", ""},
      {"not a library",
       [](const std::string& p) {
         // The text is written before signing, so the signature fits the file and the failure can
         // only come from loading it.
         testsupport::WriteFile(p, "not a shared object");
         testbed::SignFile(p, testbed::MakerIdentity());
       },
       "Installation failed with error code: 1\n", "QFXLoadFailure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The signature is a separate .p7s file, so both are removed; otherwise one left by an earlier
    // case could end up beside the next case's library. Removing a file that does not exist only
    // returns false, which covers the first round.
    std::filesystem::remove(EsdLibrary());
    std::filesystem::remove(EsdLibrary() + ".p7s");
    c.place(EsdLibrary());
    WorkflowManager manager(*context_, context_->neighbours());
    context_->isSilent = true;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(manager.validateQFXLibrary());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_FALSE(manager.qfxLibrary().isLoaded());
    EXPECT_EQ(manager.sharedState().errorDetail, c.detail);
  }
  // Checked after the loop because the log still holds the lines of all four rounds.
  EXPECT_TRUE(Has(KepLog(),
                  "QFX Validation Failed:Process certificate didnt match to Talvo "
                  "certificate! CANameChain: "));
  EXPECT_TRUE(Has(KepLog(), "could not get the CANameChain of the library " + EsdLibrary()));
}

// With no description there is no package version to compare with, so the readable machine copy is
// taken as it is and nothing is downloaded.
TEST_F(TvdInstallStatesTest, ASilentRunWithoutDescriptionUsesAnyReadableMachineCopy) {
  PlaceLibrary(MachineQFXLibraryPath());
  context_->isSilent = true;
  // The library step runs on its own thread (done, maybe, before the step returns).
  Step(DOWNLOAD_AND_LOAD_QFX);
  EXPECT_TRUE(Has(KepLog(), "QFX downloading in new thread"));
  // The time limit turns a stuck thread into a failed expectation instead of a test that hangs. If
  // the thread has already finished, the loop ends at once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (manager_->getCurrentState() == DOWNLOADING_QFX &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(manager_->getCurrentState(), INSTALL_TVD);
  EXPECT_TRUE(manager_->qfxLibrary().isLoaded());
  EXPECT_TRUE(Calls("AssetDownloader::").empty());
  // Five percent is where the install's own progress begins, so a finished library step leaves the
  // bar at that starting point.
  EXPECT_EQ(Record().tvdInstallPercent, 5.0f);
}

}  // namespace

// The install runs the signed double, loaded from a pre-delivered layout, with
// the script the test writes.
class TvdInstallTest : public TvdInstallStatesTest {
 protected:
  // The base must run first, since root_ and context_ come from it. Only the script's path is
  // published here; the file itself is written by Install. Source 1 makes validation read the
  // library that Load places in the bundle.
  void SetUp() override {
    TvdInstallStatesTest::SetUp();
    setenv("VANDRY_FAKE_QFX_SCRIPT", (root_ / "qfx-script").c_str(), 1);
    context_->installSource = 1;
  }
  void TearDown() override {
    // The environment belongs to the whole process, so without this a later test would still see
    // the script path of a finished one.
    unsetenv("VANDRY_FAKE_QFX_SCRIPT");
    TvdInstallStatesTest::TearDown();
  }

  // Copies, signs and then validates, which leaves the library loaded in manager_ for Install. A
  // failed ASSERT_TRUE leaves only this helper, not the test that called it.
  void Load(const std::string& library = build_paths::kFakeQfx) {
    std::filesystem::create_directories(std::filesystem::path(EsdLibrary()).parent_path());
    std::filesystem::copy_file(library, EsdLibrary(),
                               std::filesystem::copy_options::overwrite_existing);
    testbed::SignFile(EsdLibrary(), testbed::MakerIdentity());
    ASSERT_TRUE(manager_->validateQFXLibrary());
  }

  // Runs INSTALL_TVD and waits for the install thread to move the state on;
  // the desktop client is there by then unless `clientThere` is false.
  WorkflowStateId Install(const std::string& script, bool clientThere = true) {
    // The script has to exist before the step, because the library may start on its thread before
    // Step returns.
    testsupport::WriteFile(root_ / "qfx-script", script);
    const std::string client = InstalledClientExecutablePath();
    // Tests call Install several times, so the client of an earlier run is removed first;
    // otherwise a run with clientThere false would still find it.
    std::filesystem::remove(client);
    if (clientThere) {
      testsupport::WriteFile(client, "");
      chmod(client.c_str(), 0755);
    }
    Step(INSTALL_TVD);  // the thread may be done before the step returns
    // Until the thread's end, not the state's first change: a failure's
    // state is followed by its handling's (a silent run's end, the dialog).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Both conditions are needed: the state can leave INSTALLING_TVD while the thread is still
    // handling a failure. After thirty seconds the current state is returned as it is, and the
    // caller's comparison reports it.
    while ((manager_->getCurrentState() == INSTALLING_TVD ||
            manager_->installThreadActiveForTesting()) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return manager_->getCurrentState();
  }

  // The same percentage goes into the overall and the download field, and the value initialisation
  // leaves every other field zero or null. A script's record line carries the same four values in
  // the same order: "record 4 10 212 1" matches a progress report at 10 with status 212 and retry
  // allowed.
  static QFXProgressRecord Report(int32_t kind, float percent, int32_t status = 0,
                                  bool retry = false) {
    QFXProgressRecord record{};
    record.kind = kind;
    record.overallPercent = percent;
    record.downloadPercent = percent;
    record.status = status;
    record.retryAllowed = retry ? 1 : 0;
    return record;
  }

  // Works on a copy, so whatever the handler writes into the record is lost. Tests that need the
  // proxy texts call handleQFXProgress with their own record.
  int32_t Answer(QFXProgressRecord record) { return manager_->handleQFXProgress(&record); }
};

TEST_F(TvdInstallTest, AnInstalledClientMovesOnWithItsEvents) {
  Load();
  EXPECT_EQ(Install("record 5 0 0 0\nrecord 4 50 0 0\nfinal 0\n"), POST_TVD_INSTALL_ADMIN);
  EXPECT_EQ(manager_->getExitCode(), 0);
  // The prefix would also match the fatal error event, so the exact list proves that none was
  // sent.
  EXPECT_EQ(Calls("QEVWrapper::sendInstall"),
            (Texts{"QEVWrapper::sendInstallStartEvent", "QEVWrapper::sendInstallEndEvent"}));
  const Texts ingest = Calls("IngestWrapper::sendEvent(TVDC_BOOTSTRAP_INSTALL_");
  ASSERT_EQ(ingest.size(), 2u);
  EXPECT_EQ(ingest[0].rfind("IngestWrapper::sendEvent(TVDC_BOOTSTRAP_INSTALL_START,VDQ Install,"
                            "install,start,",
                            0),
            0u);
  EXPECT_TRUE(Has(ingest[1], "TVDC_BOOTSTRAP_INSTALL_END,VDQ Install,install,end,"));
  EXPECT_TRUE(Has(ingest[1], "<qfx status>=1;event.value="));
  EXPECT_TRUE(Has(ingest[1], "trn.product=install"));
  // The pre-delivered source went to the library, the status document to the analytics.
  const Texts status = Calls("IngestWrapper::addQFXStatusData(");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_TRUE(Has(status[0], "<param name=\"source\">1</param>"));
  // Without a description (a silent run skips it) the application node is empty.
  EXPECT_TRUE(Has(status[0], "<param name=\"applicationNode\">none</param>"));
  // The final status does not raise the percentage: it stays at the last report, and the
  // POST_TVD_INSTALL_ADMIN step is what later ends at 100.
  EXPECT_EQ(Record().tvdInstallPercent, 52.0f);  // 50 reported: 95/100 of it plus 5
}

// Status 6 counts as success without an install and clears the performed flag; 215 ends the run
// with 215 as exit code; a confirmed quit ends it even though the library reported 0. After that
// come successes without a client on disk, and last a status with no special meaning, 46.
TEST_F(TvdInstallTest, TheFinalStatusDecidesTheEnd) {
  Load();
  struct Case {
    const char* script;
    bool quitConfirmed;
    WorkflowStateId end;
    int32_t exitCode;
    uint8_t performed;
  } cases[] = {
      {"final 6\n", false, POST_TVD_INSTALL_ADMIN, 0, 0},  // the client is current
      {"final 215\n", false, TERMINATE_ZEQ, 215, 1},
      {"final 0\n", true, TERMINATE_ZEQ, 0, 1},  // the user confirmed a quit meanwhile
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // The performed flag starts at 1 in each round, so the 0 expected for status 6 must have been
    // written by the run itself.
    manager_->modifySharedState([&c](WorkflowSharedState& record) {
      record.quitConfirmed = c.quitConfirmed ? 1 : 0;
      record.tvdInstallPerformed = 1;
    });
    EXPECT_EQ(Install(c.script), c.end);
    EXPECT_EQ(manager_->getExitCode(), c.exitCode);
    EXPECT_EQ(Record().tvdInstallPerformed, c.performed);
    EXPECT_TRUE(Calls("QEVWrapper::sendInstallFatalErrorEvent").empty());
  }
  EXPECT_TRUE(Has(KepLog(), "VDD update not available"));
  EXPECT_TRUE(Has(KepLog(), "Installation of TVD is cancelled"));

  // A success that left no client to launch is no success.
  for (const char* script : {"final 0\n", "final 6\n"}) {
    SCOPED_TRACE(script);
    // The last table case left the quit confirmed, and with it still set the run would end as a
    // quit before the missing client became the error.
    manager_->modifySharedState([](WorkflowSharedState& record) { record.quitConfirmed = 0; });
    EXPECT_EQ(Install(script, false), FATAL_ERROR_STATE);
    EXPECT_EQ(manager_->getExitCode(), 0);  // the dialog is up
    EXPECT_EQ(Record().errorDetail, "TVDMissingAfterInstall");
  }
  EXPECT_TRUE(Has(KepLog(), "but the desktop client is not at " + InstalledClientExecutablePath()));
  Forget();

  // Any other status is the run's error.
  manager_->modifySharedState([](WorkflowSharedState& record) { record.quitConfirmed = 0; });
  // Status 46 travels unchanged into both the fatal error event and the analytics event, while the
  // page shows a dialog and no retry is offered.
  EXPECT_EQ(Install("record 5 0 0 0\nfinal 46\n"), FATAL_ERROR_STATE);
  EXPECT_EQ(Calls("QEVWrapper::sendInstallFatalErrorEvent"),
            Texts{"QEVWrapper::sendInstallFatalErrorEvent(46)"});
  const Texts fatal = Calls("IngestWrapper::sendErrorEvent(TVDC_BOOTSTRAP_INSTALL_FATAL_ERROR");
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_TRUE(Has(fatal[0], ",VDQ Install,error,46,install,<status summary>,0)"));
  EXPECT_EQ(manager_->getCurrentUIAction(), UI_ACTION_DIALOG_UP);
  EXPECT_EQ(Record().retryFlag, 0);
}

// The library is signed and loads, so validation inside Load accepts it. The missing start
// function shows only when INSTALL_TVD tries to use it, and the silent run then ends with code 1
// instead of a dialog.
TEST_F(TvdInstallTest, ALibraryWithoutTheStartFunctionIsInvalid) {
  Load(VANDRY_SIGNED_STRANGER_LIBRARY);
  context_->isSilent = true;
  testing::internal::CaptureStdout();
  EXPECT_EQ(Install("final 0\n"), TERMINATE_ZEQ);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Installation failed with error code: 1\n");
  EXPECT_EQ(Record().errorDetail, "InvalidQFX");
  EXPECT_EQ(manager_->getExitCode(), 1);
}

TEST_F(TvdInstallTest, TheCallbacksAnswerByQuitStageThenByKind) {
  for (int32_t stage = QUIT_STAGE_PROMPT_UP; stage <= QUIT_STAGE_RETRY_DOWNLOAD; ++stage) {
    for (int32_t kind = kQFXDownloadStarted; kind <= kQFXInstallStarted; ++kind) {
      SCOPED_TRACE(testing::Message() << "stage " << stage << " kind " << kind);
      // Set again for each kind, because the callback before may have reset the stage or moved it
      // on.
      manager_->modifySharedState([stage](WorkflowSharedState& r) { r.quitStage = stage; });
      int32_t expected = kQFXAnswerGoOn;  // reports go on past a dialog and a quit
      // Progress reports are exempt from holding and stopping but not from continue or retry. For
      // example, a progress report while quitting is told to go on, yet one at the retry stage is
      // told to retry.
      if (stage == QUIT_STAGE_PROMPT_UP && kind != kQFXProgress)
        expected = kQFXAnswerHold;
      else if (stage == QUIT_STAGE_CONTINUE)
        expected = kQFXAnswerContinue;
      else if (stage == QUIT_STAGE_QUITTING && kind != kQFXProgress)
        expected = kQFXAnswerStop;
      else if (stage == QUIT_STAGE_RETRY_DOWNLOAD)
        expected = kQFXAnswerRetry;
      EXPECT_EQ(Answer(Report(kind, 20)), expected);
      const int32_t after = Record().quitStage;
      // A hold keeps the stage, so the next callback is held too. Continue, stop and retry are
      // given once and reset it to none. The stage after a go-on to another kind is not checked,
      // since a milestone may set one itself, as a started download does.
      if (expected == kQFXAnswerHold) {
        EXPECT_EQ(after, stage);
      } else if (kind == kQFXProgress && expected == kQFXAnswerGoOn) {
        EXPECT_EQ(after, stage);  // a report leaves the dialog or quit as it is
      } else if (expected != kQFXAnswerGoOn) {
        EXPECT_EQ(after, QUIT_STAGE_NONE);
      }
    }
  }
  EXPECT_EQ(manager_->handleQFXProgress(nullptr), kQFXAnswerNoRecord);
  EXPECT_EQ(WorkflowManager::qfxProgressCallback(nullptr), kQFXAnswerNoRecord);
}

TEST_F(TvdInstallTest, ProgressRunsFromFiveToAHundredEvenUnderADialog) {
  manager_->modifySharedState([](WorkflowSharedState& r) { r.quitStage = QUIT_STAGE_PROMPT_UP; });
  // Each value is 5 plus 95 hundredths of the report, shown without its fraction: 50 gives 47.5 +
  // 5 = 52.5 and shows 52, 99 gives 99.05 and shows 99. The ends 0 and 100 map to 5 and 100.
  for (const auto& [reported, shown] :
       {std::pair{0.0f, 5.0f}, {50.0f, 52.0f}, {99.0f, 99.0f}, {100.0f, 100.0f}}) {
    EXPECT_EQ(Answer(Report(kQFXProgress, reported)), kQFXAnswerGoOn);
    EXPECT_EQ(Record().tvdInstallPercent, shown) << reported;
  }
  EXPECT_EQ(PageMessages(), (Texts{"updateTVDProgress(5)", "updateTVDProgress(52)",
                                   "updateTVDProgress(99)", "updateTVDProgress(100)"}));
}

TEST_F(TvdInstallTest, AProxyChallengeIsHeldUntilTheUserAnswers) {
  manager_->setCurrentState(INSTALLING_TVD);
  // Status 212 with retry allowed puts the prompt up and turns a progress report, which otherwise
  // goes on, into a hold. The two callbacks after it are held as well, because the prompt is still
  // unanswered.
  EXPECT_EQ(Answer(Report(kQFXProgress, 10, 212, true)), kQFXAnswerHold);
  EXPECT_EQ(PageMessages(), Texts{"showProxyAlert"});
  EXPECT_EQ(Answer(Report(kQFXDownloadStarted, 10)), kQFXAnswerHold);
  EXPECT_EQ(Answer(Report(kQFXInstallStarted, 10, 212, true)), kQFXAnswerHold);

  // The user's credentials: the page stores them, the step moves the quit stage to retry.
  context_->setProxyCredentials("proxy-user", "proxy-secret");
  manager_->setCurrentUIAction(UI_ACTION_PROXY_CREDENTIALS);
  manager_->runCurrentState();
  // Kept in a local variable because the handler writes the user name and password pointers into
  // it along with the retry answer.
  QFXProgressRecord record = Report(kQFXProgress, 10, 212, true);
  EXPECT_EQ(manager_->handleQFXProgress(&record), kQFXAnswerRetry);
  ASSERT_NE(record.proxyUserName, nullptr);
  EXPECT_STREQ(record.proxyUserName, "proxy-user");
  EXPECT_STREQ(record.proxyPassword, "proxy-secret");
  // The texts the library holds outlive a change of the context's.
  context_->setProxyCredentials("someone-else", "other");
  // The pointer still reads the old name after the context changed, so it does not point into the
  // context's current text. Code that refreshes the credentials must keep the texts already handed
  // out alive.
  EXPECT_STREQ(record.proxyUserName, "proxy-user");
  EXPECT_EQ(Record().quitStage, QUIT_STAGE_NONE);

  // Without a window nobody answers: the install stops.
  context_->isSilent = true;
  // The silent run may print its error here; the capture keeps that out of the test's own output,
  // and the text is dropped unread.
  testing::internal::CaptureStdout();
  EXPECT_EQ(Answer(Report(kQFXProgress, 10, 212, true)), kQFXAnswerStop);
  testing::internal::GetCapturedStdout();
}

TEST_F(TvdInstallTest, TheLibraryReadsTheProxyGivenOnRetry) {
  Load();
  // The user answers the prompt as soon as it is up (the page's proxy dialog
  // and the step that performs its action).
  WorkflowManager* manager = manager_;
  IApplicationContext* context = context_;
  // The hook runs after each recorded call and ignores all but the proxy prompt. It stores the
  // credentials before it moves the stage to retry, so the next callback cannot be told to retry
  // without them.
  record_->afterCall = [manager, context](const std::string& call) {
    if (call.find("showProxyAlert") == std::string::npos)
      return;
    context->setProxyCredentials("proxy-user", "proxy-secret");
    manager->modifySharedState(
        [](WorkflowSharedState& r) { r.quitStage = QUIT_STAGE_RETRY_DOWNLOAD; });
  };
  EXPECT_EQ(Install("record 4 10 212 1\nrecord 4 10 212 1\nfinal 0\n"), POST_TVD_INSTALL_ADMIN);
  record_->afterCall = nullptr;
  const Texts status = Calls("IngestWrapper::addQFXStatusData(");
  ASSERT_EQ(status.size(), 1u);
  // The library reports the answers it received in order: the first 212 record was held (2) and
  // the second was told to retry (5), by which time the credentials were set.
  EXPECT_TRUE(Has(status[0], "<param name=\"answers\">2,5</param>"));
  EXPECT_TRUE(Has(status[0], "<param name=\"proxyUser\">proxy-user</param>"));
}

TEST_F(TvdInstallTest, DownloadMilestonesSendTheirEvents) {
  EXPECT_EQ(Answer(Report(kQFXDownloadStarted, 0)), kQFXAnswerGoOn);
  EXPECT_EQ(Record().quitStage, QUIT_STAGE_DOWNLOAD_STARTED);
  // The failure carries more than Report can fill in, and these extra values come back in the
  // events: the detail and rate in the brackets after the fatal error, the secondary status 206 at
  // the end of the analytics error.
  QFXProgressRecord failed = Report(kQFXDownloadFailed, 30, 215);
  failed.secondaryStatus = 206;
  failed.downloadRate = 2;
  failed.detail = "stalled";
  EXPECT_EQ(Answer(failed), kQFXAnswerGoOn);
  EXPECT_EQ(Record().quitStage, 6);
  EXPECT_EQ(Calls("QEVWrapper::sendDownload"),
            (Texts{"QEVWrapper::sendDownloadStartEvent",
                   "QEVWrapper::sendDownloadFatalErrorEvent(215,"
                   "QFX_STATUS_DOWNLOAD_NETWORK_UNAVAILABLE,1)[30,2.000000,0,stalled]"}));
  const Texts error = Calls("IngestWrapper::sendErrorEvent(TVDC_BOOTSTRAP_DL_FATAL_ERROR");
  ASSERT_EQ(error.size(), 1u);
  EXPECT_TRUE(Has(error[0], ",VDQ Install,cancel,215,download,215,206)"));
  EXPECT_EQ(Answer(Report(kQFXDownloadEnded, 100)), kQFXAnswerGoOn);
  EXPECT_EQ(Calls("QEVWrapper::sendDownloadEndEvent").size(), 1u);
  // The failure went through sendErrorEvent, which this prefix does not match, so it is not among
  // the two events counted here.
  EXPECT_EQ(Calls("IngestWrapper::sendEvent(TVDC_BOOTSTRAP_DL_").size(), 2u);
}

// A child does not continue into the parent's state itself: it sends that state over and
// terminates. Neither a failed helper launch nor a failed product install stops the hand-over; the
// first is logged and leaves its flag at 0, and the progress still ends at 100.
TEST_F(TvdInstallTest, TheElevatedChildHandsOverToTheParent) {
  context_->isChild = true;
  context_->installHelperPipeName = "helper-pipe";
  record_->installHelperLaunched = false;
  record_->asyncInstallResult = false;  // a windowed run goes on all the same
  EXPECT_EQ(Step(POST_TVD_INSTALL_ADMIN), TERMINATE_ZEQ);
  EXPECT_EQ(Calls("ElevationManager::"),
            Texts{"ElevationManager::launchInstallHelper(helper-pipe)"});
  EXPECT_EQ(Record().installHelperLaunched, 0);
  EXPECT_EQ(Record().tvdInstallPercent, 100.0f);
  EXPECT_TRUE(Has(KepLog(), "Failed to launch Install Helper"));
  // The parent was sent the hand-over state.
  const auto packets = record_->packets();
  // Stops the test here when nothing was sent, because calling back() on an empty container is
  // undefined.
  ASSERT_FALSE(packets.empty());
  const std::optional<WorkflowSharedState> sent =
      WorkflowSharedState::fromBase64(packets.back().second);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->state, POST_TVD_INSTALL_PARENT);
}

// A failed product install, which a windowed run passes over, is fatal in a silent one and gives
// code 1 with its own detail.
TEST_F(TvdInstallTest, ASilentRunWhoseProductsFailExitsOne) {
  record_->asyncInstallResult = false;
  EXPECT_EQ(SilentStep(POST_TVD_INSTALL_ADMIN), "Installation failed with error code: 1\n");
  EXPECT_EQ(manager_->getExitCode(), 1);
  EXPECT_EQ(Record().errorDetail, "AsyncProductInstallFailed");
  EXPECT_EQ(manager_->getCurrentState(), TERMINATE_ZEQ);
  EXPECT_TRUE(Calls("ElevationManager::").empty());  // a silent run starts no Install Helper

  // The same step with only the product result changed prints nothing and moves on to the parent's
  // state, so the failure above came from the products alone.
  record_->asyncInstallResult = true;
  EXPECT_EQ(SilentStep(POST_TVD_INSTALL_ADMIN), "");
  EXPECT_EQ(manager_->getCurrentState(), POST_TVD_INSTALL_PARENT);
}
