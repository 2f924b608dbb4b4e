// The package-service client against the testbed's package service and
// download network on 127.0.0.1, driving the real package download manager.
#include "services/asset_downloader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/application_context.h"
#include "api/testing/fake_application_context.h"
#include "nelvoutils/log_levels.h"
#include "platform/machine.h"
#include "platform/net/tls_settings.h"
#include "platform/os_version.h"
#include "platform/timing.h"
#include "services/features_data.h"
#include "testbed/fixtures/package_fixture.h"
#include "testbed/server/test_certificates.h"
#include "testbed/server/test_server.h"
#include "testbed/services/package_services.h"
#include "testbed/support/log_capture.h"
#include "testbed/support/net_test_support.h"
#include "testbed/support/test_support.h"

namespace {

namespace pdm = talvo::PackageDownloadManager;
using testsupport::LogCapture;
using testsupport::ReadFile;
using Calls = std::vector<std::string>;

// The real handle functions, counted; `start` can be made to fail as the real
// manager does when it cannot make its thread, and the polls after a watched
// flag (the context's terminate flag, a caller's stop flag) was set counted.
// flag can be set once the manager's download has begun.
struct Counted {
  // These are static because the function table holds plain function pointers, which carry no
  // object. Every test therefore shares the same state, and what one test leaves behind is seen by
  // the next until reset() runs.
  static inline std::atomic<int> creates{0}, destroys{0}, polls{0}, pollsAfterTerminate{0};
  static inline std::atomic<bool> failStart{false};
  static inline std::atomic<std::atomic<bool>*> watched{nullptr};
  // Not atomic, so tests read it only after the download call has returned. Empty means that no
  // error record was asked for since the last reset.
  static inline std::optional<pdm::PDMErrorInfo> lastError;

  // Counts before delegating, so an attempt is counted whatever the real function makes of it.
  static void create(pdm::PackageDownloadManager** instance) {
    ++creates;
    pdm::createPackageDownloadManager(instance);
  }
  // With failStart set the real start is not reached, but the instance has been created by then
  // and still has to be destroyed.
  static int32_t start(pdm::PackageDownloadManager** instance) {
    return failStart ? -1 : pdm::startPackageDownloadManager(instance);
  }
  static void getStatus(pdm::PackageDownloadManager** instance, pdm::PDMStatus& status) {
    ++polls;
    // The flag is looked at after the real status call. A poll already under way when the flag is
    // set therefore counts as one after it, which is why the terminate test allows more than zero.
    pdm::getPackageDownloadManagerStatus(instance, status);
    if (std::atomic<bool>* flag = watched.load()) {
      if (flag->load())
        ++pollsAfterTerminate;
    }
  }
  static int32_t getError(pdm::PackageDownloadManager** instance, pdm::PDMErrorInfo& error) {
    const int32_t result = pdm::getPackageDownloadManagerError(instance, error);
    // Copied after the real function has filled it, so a test compares against the same record the
    // downloader was given.
    lastError = error;
    return result;
  }
  static void destroy(pdm::PackageDownloadManager** instance) {
    // A null instance is passed on but not counted, so the number stands for instances given up
    // and not for calls. The check comes before the real function gets the pointer.
    if (*instance)
      ++destroys;
    pdm::destroyPackageDownloadManager(instance);
  }
  static void reset() {
    // Assigning to an atomic yields the plain value, so the chain stores 0 into each counter from
    // right to left.
    creates = destroys = polls = pollsAfterTerminate = 0;
    failStart = false;
    // A watched flag lives in a test's stack frame or fixture. The pointer has to be dropped
    // before a later test polls, or getStatus would read a flag that is gone.
    watched = nullptr;
    lastError.reset();
  }
  // The entries are positional: create, init, start, status, error, destroy. Init goes straight to
  // the real function and is not counted. Static storage keeps the address handed to the
  // downloader valid for the whole run.
  static constexpr AssetDownloader::Functions kTable{
      &create, &pdm::initPackageDownloadManager, &start, &getStatus, &getError, &destroy};
};

// The bool parameter chooses between a plain and a TLS server, so each TEST_P body runs once over
// either transport.
class AssetDownloaderTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // A proxy taken from the developer's environment could otherwise catch the requests meant for
    // 127.0.0.1.
    testsupport::ClearProxyEnvironment();
    platform::net::TlsSettings::SetExtraCaFile(testbed::CaFile());
    // Pins the version that goes into the service query, so expected URLs do not depend on the
    // machine running the test.
    platform::SetOperatingSystemVersionForTesting(platform::OsVersion{10, 15, 7});
    Counted::reset();
    AssetDownloader::SetFunctionsForTesting(&Counted::kTable);
    context_.featuresData = std::make_unique<FeaturesData>();
    context_.temporaryFolder = dir_ / "run";
    server_.Start();
    // Follows Start(), so the configured address is that of the running server.
    context_.config.setValue("packageServiceUrl", server_.url(testbed::kPackageServicePath));
  }
  // The table was installed through a static setter, so it would outlast the fixture if it were
  // not taken back here.
  void TearDown() override { AssetDownloader::SetFunctionsForTesting(nullptr); }

  void ServeRuvid(bool absoluteAsset = false) {
    testbed::MakeRuvidContent(dir_ / "ruvid");
    // Kept in the member because tests derive the manifest URL from this same description later;
    // the two must agree.
    ruvid_ = {.name = "RUVID", .source = dir_ / "ruvid", .absolute_asset = absoluteAsset};
    testbed::AddDownloadNetwork(server_, {.packages = {ruvid_}, .work_folder = dir_ / "built"});
  }
  std::string BaseUrl() const { return server_.url(testbed::kPackageServicePath); }
  Calls WorkflowCalls() const { return record_->callsStartingWith("WorkflowManager::"); }
  std::string ErrorDetail() const { return context_.workflowManager->sharedState().errorDetail; }

  testsupport::TempDir dir_;
  std::shared_ptr<coretest::CallRecord> record_ = std::make_shared<coretest::CallRecord>();
  // Built from record_, so record_ has to be declared first. Members are destroyed in reverse
  // order, which lets the server and the context go before the temporary folder they work in.
  coretest::FakeApplicationContext context_{record_};
  testbed::TestServer server_{{.tls = GetParam()}};
  testbed::NetworkPackage ruvid_;
};

INSTANTIATE_TEST_SUITE_P(HttpAndHttps, AssetDownloaderTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Https" : "Http"; });

TEST_P(AssetDownloaderTest, ThePackageServiceUrlCarriesItsPairsInKeyOrderUnescaped) {
  const std::string base = BaseUrl();
  // Keys come out as name, osVersion, platform, version. The repeated name key keeps its own
  // order, with DUZIV last and only under log collection. A missing system version or an empty
  // version text drops its pair altogether instead of leaving an empty one.
  const struct {
    const char* name;
    std::optional<platform::OsVersion> os;
    bool lct;
    const char* version;
    bool translated;
    const char* baseQuery;
    std::string expected;
  } cases[] = {
      {"native 10.15.7", platform::OsVersion{10, 15, 7}, false, "", false, "",
       base + "?name=Vandry&name=RUVID&osVersion=10.15.7&platform=osx10"},
      {"log collection", platform::OsVersion{10, 15, 7}, true, "", false, "",
       base + "?name=Vandry&name=RUVID&name=DUZIV&osVersion=10.15.7&platform=osx10"},
      {"self-update version", platform::OsVersion{11, 2, 0}, false, "5.1.0", false, "",
       base + "?name=Vandry&name=RUVID&osVersion=11.2.0&platform=osx10&version=5.1.0"},
      {"translated", platform::OsVersion{12, 0, 1}, false, "", true, "",
       base + "?name=Vandry&name=RUVID&osVersion=12.0.1&platform=macarm64"},
      {"no system version", std::nullopt, false, "", false, "",
       base + "?name=Vandry&name=RUVID&platform=osx10"},
      {"base with a query", platform::OsVersion{10, 15, 7}, false, "", false, "?x=1",
       base + "?x=1?name=Vandry&name=RUVID&osVersion=10.15.7&platform=osx10"},
      {"never escaped", platform::OsVersion{10, 15, 7}, true, "5 1&b=%20", false, "",
       base +
           "?name=Vandry&name=RUVID&name=DUZIV&osVersion=10.15.7&platform=osx10&version=5 1&b=%20"},
  };
  // Each round sets all five inputs, so no case inherits from the one before. SetUp does not touch
  // the translated override; the last case leaves it false for the tests that follow.
  for (const auto& c : cases) {
    platform::SetOperatingSystemVersionForTesting(c.os);
    platform::SetProcessTranslatedForTesting(c.translated);
    context_.featuresData->enableLCT = c.lct;
    context_.tvdVersion = c.version;
    context_.config.setValue("packageServiceUrl", base + c.baseQuery);
    LogCapture log;
    EXPECT_EQ(AssetDownloader().buildPackageServiceUrl(), c.expected) << c.name;
    EXPECT_TRUE(LogCapture::contains("The resolved URL for package service is " + c.expected))
        << c.name;
  }
}

// The service sees the query as built, and answers with the log collector's
// node only when the query names it.
TEST_P(AssetDownloaderTest, TheApplicationsXmlReplacesAStaleFileWithOneGet) {
  testbed::AddPackageServiceRoute(server_);
  for (bool lct : {false, true}) {
    // Planted so that success proves a rewrite: if the old file survived, the search for RUVID
    // below would fail.
    testsupport::WriteFile(dir_ / "run/applications.xml", "stale");
    context_.featuresData->enableLCT = lct;
    // Forgets the previous round, so that the count of one request holds for each round by itself.
    server_.ClearRequests();
    testing::internal::CaptureStdout();
    std::string path;
    EXPECT_TRUE(AssetDownloader().downloadApplicationsXml(path));
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(path, dir_ / "run/applications.xml");
    const std::string document = ReadFile(path);
    EXPECT_NE(document.find("<name>RUVID</name>"), std::string::npos) << document;
    // url("/") ends in a slash that the document's element lacks, hence the text without its last
    // character.
    EXPECT_NE(document.find("<secure>" + server_.url("/").substr(0, server_.url("/").size() - 1) +
                            "</secure>"),
              std::string::npos)
        << document;
    // Compares two bools: the DUZIV node must be present when lct is set and absent when it is
    // not.
    EXPECT_EQ(document.find("<name>DUZIV</name>") != std::string::npos, lct) << document;
    const std::vector<testbed::RecordedRequest> requests = server_.Requests();
    // An ASSERT, because requests[0] is read right after it.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, testbed::kPackageServicePath);
    // The recorded query comes without its question mark, which is put back here. The URL is built
    // anew under the same settings, so equality shows that the query arrived exactly as built.
    EXPECT_EQ(BaseUrl() + "?" + requests[0].query, AssetDownloader().buildPackageServiceUrl());
    EXPECT_NE(output.find("Progress of PDM is 100\n"), std::string::npos) << output;
  }
  EXPECT_TRUE(WorkflowCalls().empty());
  // Taken over both rounds: every instance created was also destroyed.
  EXPECT_EQ(Counted::creates, Counted::destroys);
}

TEST_P(AssetDownloaderTest, WithoutATemporaryFolderNothingIsAskedAndErrorOneIsReported) {
  testbed::AddPackageServiceRoute(server_);
  context_.temporaryFolder.clear();
  // A non-empty start value makes it visible that the failing call clears the output.
  std::string path = "unchanged";
  EXPECT_FALSE(AssetDownloader().downloadApplicationsXml(path));
  EXPECT_EQ(path, "");
  EXPECT_EQ(WorkflowCalls(), (Calls{"WorkflowManager::handleError(1,0)"}));
  EXPECT_EQ(Counted::polls, 0);
  // The instance exists before the missing folder is noticed, so it must be released although
  // nothing was polled.
  EXPECT_EQ(Counted::destroys, 1);
  EXPECT_TRUE(server_.Requests().empty());
}

// Each failure of the service becomes the mapped installer error with the
// error record's retry choice. The engine's retries wait on the scaled clock.
TEST_P(AssetDownloaderTest, AFailingPackageServiceIsReportedWithTheMappedCode) {
  // Shrinks the engine's waits between retries to a twentieth. The setting is process-wide and is
  // put back at the end of the test.
  platform::Timing::SetScaleForTesting(0.05);
  const struct {
    const char* name;
    testbed::PackageServiceConfig config;
    int32_t pdmCode;
    // The whole expected call: installer code first, then 1 for retryable or 0 for not. For
    // example, a 404 gives -4 from the manager, which maps to 213 and may not be retried, hence
    // handleError(213,0).
    const char* handled;
  } cases[] = {
      {"503", {.status = 503}, -210, "WorkflowManager::handleError(201,1)"},
      {"404", {.status = 404}, -4, "WorkflowManager::handleError(213,0)"},
      {"dropped", {.faults = {.drop_after = 100}}, -45, "WorkflowManager::handleError(207,1)"},
  };
  for (const auto& c : cases) {
    testbed::AddPackageServiceRoute(server_, c.config);
    // Calls and error record are both cleared, so a case cannot pass on what the previous one
    // left.
    record_->clearCalls();
    Counted::lastError.reset();
    std::string path;
    EXPECT_FALSE(AssetDownloader().downloadApplicationsXml(path)) << c.name;
    ASSERT_TRUE(Counted::lastError) << c.name;
    const pdm::PDMErrorInfo error = *Counted::lastError;
    EXPECT_EQ(error.errorCode, c.pdmCode) << c.name << " " << error.errorTrail;
    const int32_t code = AssetDownloader::getInstallerErrorCode(error.errorCode);
    // Checked twice on purpose. This expectation follows the recorded error through the mapping,
    // so it would move along with a changed mapping; the literal in the next one would not.
    EXPECT_EQ(WorkflowCalls(), (Calls{"WorkflowManager::handleError(" + std::to_string(code) + "," +
                                      (error.isRetryable ? "1" : "0") + ")"}))
        << c.name;
    EXPECT_EQ(WorkflowCalls(), Calls{c.handled}) << c.name;
  }
  platform::Timing::SetScaleForTesting(1);
}

TEST_P(AssetDownloaderTest, APackageIsLaidOutInTheTargetFolder) {
  // The HTTPS run serves the package with absolute_asset set and the HTTP run without, so the two
  // runs cover both layouts.
  ServeRuvid(/*absoluteAsset=*/GetParam());
  LogCapture log;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(AssetDownloader().downloadPackage(testbed::PackageManifestUrl(server_, ruvid_),
                                                dir_ / "target"));
  const std::string output = testing::internal::GetCapturedStdout();
  const std::string library = dir_ / ("target/" + std::string(testbed::kFakeQfxLibraryName));
  EXPECT_EQ(ReadFile(library),
            ReadFile(dir_ / ("ruvid/" + std::string(testbed::kFakeQfxLibraryName))));
  EXPECT_EQ(ReadFile(library + ".p7s"),
            ReadFile(dir_ / ("ruvid/" + std::string(testbed::kFakeQfxLibraryName) + ".p7s")));
  // The ending line is logged on success too; error 0 in it means there was none.
  EXPECT_TRUE(LogCapture::contains("PDM completed with error in downloading QFX with error 0"));
  EXPECT_NE(output.find("Progress of PDM is 100\n"), std::string::npos) << output;
  EXPECT_TRUE(WorkflowCalls().empty());
  EXPECT_EQ(Counted::destroys, 1);
}

TEST_P(AssetDownloaderTest, APackageThatCannotBeginSetsItsDetailAndErrorOne) {
  ServeRuvid();
  const struct {
    const char* name;
    bool failStart;
    // An empty manifest makes initialisation fail. The start case needs a real one, so that
    // initialisation succeeds and failStart is what ends the attempt.
    std::string manifest;
    const char* log;
    const char* detail;
  } cases[] = {
      {"init", false, "", "Failed to initialize RUVID asset downloader",
       "RUVIDDownloadInitFailure"},
      {"start", true, testbed::PackageManifestUrl(server_, ruvid_),
       "Failed to start RUVID asset download", "RUVIDDownloadFailure"},
  };
  for (const auto& c : cases) {
    Counted::failStart = c.failStart;
    // Only these counters are cleared, because Counted::reset() would also undo the failStart set
    // just above.
    Counted::polls = 0;
    Counted::destroys = 0;
    record_->clearCalls();
    LogCapture log;
    EXPECT_FALSE(AssetDownloader().downloadPackage(c.manifest, dir_ / "target")) << c.name;
    // Compares the full list, so a second error message would fail the case as well as a wrong
    // one.
    EXPECT_EQ(LogCapture::messagesAt(nelvo::kLogError), Calls{c.log}) << c.name;
    EXPECT_EQ(ErrorDetail(), c.detail) << c.name;
    EXPECT_EQ(WorkflowCalls(), (Calls{"WorkflowManager::handleError(1,0)"})) << c.name;
    EXPECT_EQ(Counted::polls, 0) << c.name;
    EXPECT_EQ(Counted::destroys, 1) << c.name;
  }
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_P(AssetDownloaderTest, AMissingManifestIsAFailureOfThePackage) {
  testbed::MakeRuvidContent(dir_ / "ruvid");
  // Written out instead of calling ServeRuvid(), because manifest_status must be in the
  // description before the network is built from it.
  ruvid_ = {.name = "RUVID", .source = dir_ / "ruvid", .manifest_status = 404};
  testbed::AddDownloadNetwork(server_, {.packages = {ruvid_}, .work_folder = dir_ / "built"});
  LogCapture log;
  EXPECT_FALSE(AssetDownloader().downloadPackage(testbed::PackageManifestUrl(server_, ruvid_),
                                                 dir_ / "target"));
  ASSERT_TRUE(Counted::lastError);
  const pdm::PDMErrorInfo error = *Counted::lastError;
  // The code itself is not pinned here. The expected call is put together from the recorded error,
  // so the test holds whichever way the manager classes the 404.
  EXPECT_EQ(WorkflowCalls(),
            (Calls{"WorkflowManager::handleError(" +
                   std::to_string(AssetDownloader::getInstallerErrorCode(error.errorCode)) + "," +
                   (error.isRetryable ? "1" : "0") + ")"}));
  // The retry choice also decides the wording: a retryable error ends as paused, any other as
  // stopped with a fatal error.
  const std::string ending =
      (error.isRetryable ? "PDM paused with error in downloading QFX with error "
                         : "PDM stopped with fatal error in downloading QFX with error ") +
      std::to_string(error.errorCode);
  EXPECT_EQ(LogCapture::messagesAt(nelvo::kLogError), Calls{ending});
}

// The run's terminate flag, or the caller's stop flag, ends a download that
// would otherwise wait for a stalled peer: the instance goes and nothing is
// reported.
TEST_P(AssetDownloaderTest, TheTerminateOrStopFlagEndsARunningDownloadWithinTwoPolls) {
  ServeRuvid();
  // The archive stalls after 1000 bytes for ten times as long as the setter thread waits for a
  // request, so the flag is what ends the download in time.
  server_.SetFaults("/TalvoESD/RUVID/RUVID.zip",
                    {.stall_after = 1000, .stall = platform::Timing::Nominal(600000)});
  std::atomic<bool> stop{false};
  // The order matters: the loop clears stop but not context_.terminate. With terminate first, the
  // second round would begin with it already set.
  for (std::atomic<bool>* flag : {&stop, &context_.terminate}) {
    SCOPED_TRACE(flag == &stop ? "stop" : "terminate");
    Counted::reset();
    // Must follow reset(), which clears the watched pointer.
    Counted::watched = flag;
    // &stop is passed in both rounds, so the value left from the first would end the second before
    // it began.
    stop = false;
    // Requests pile up over the rounds. If the first round left 3, the search starts at seen = 4,
    // which is index 3, the first new request.
    const size_t before = server_.Requests().size();
    // downloadPackage blocks the caller, so the flag has to be set from a second thread. If no
    // further request arrives in time, the thread ends with the flag unset and the check after the
    // join reports it.
    std::thread setter([this, flag, before] {
      // The archive's GET has arrived: the download is running.
      for (size_t seen = before + 1;
           server_.WaitForRequests(seen, platform::Timing::Nominal(60000)); ++seen) {
        // New requests are examined one at a time, so the manifest's own GET, or another method on
        // the archive's path, is passed over.
        const std::vector<testbed::RecordedRequest> requests = server_.Requests();
        if (requests.size() >= seen && requests[seen - 1].method == "GET" &&
            requests[seen - 1].path == "/TalvoESD/RUVID/RUVID.zip") {
          *flag = true;
          return;
        }
      }
    });
    EXPECT_FALSE(AssetDownloader().downloadPackage(testbed::PackageManifestUrl(server_, ruvid_),
                                                   dir_ / "target", &stop));
    setter.join();
    EXPECT_TRUE(*flag);
    EXPECT_LE(Counted::pollsAfterTerminate, 2);
    EXPECT_EQ(Counted::destroys, 1);
    EXPECT_TRUE(WorkflowCalls().empty());
  }
  server_.Stop();
}

// A plain TEST: the mapping is a static function and needs neither server nor context.
TEST(AssetDownloaderErrorTable, EveryPackageDownloadErrorHasItsInstallerCode) {
  // Values are matched exactly and not by range: -40 lies between -30 (208) and -45 (207), yet
  // gives 201.
  const std::pair<int32_t, int32_t> table[] = {
      {0, 0},     {-3, 214},  {-4, 213},  {-8, 212},   {-10, 211},  {-15, 210},  {-20, 209},
      {-30, 208}, {-45, 207}, {-50, 206}, {-60, 205},  {-190, 204}, {-220, 203}, {-230, 46},
      {-1, 201},  {-2, 201},  {1, 201},   {-201, 201}, {-210, 201}, {-40, 201},
  };
  for (const auto& [pdmCode, installerCode] : table)
    EXPECT_EQ(AssetDownloader::getInstallerErrorCode(pdmCode), installerCode) << pdmCode;
}

}  // namespace
