// The log collector workflow against the testbed's package service and the
// log collector double: the real package download (the services' asset
// downloader, which the hand-off reaches through the context), the real
// signature check and launch, the recording context and analytics.
#include "elevation/lct_workflow_handler.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "analytics_wrappers/ingest_wrapper.h"
#include "analytics_wrappers/qev_wrapper.h"
#include "analytics_wrappers/testing/recording_analytics.h"
#include "api/testing/fake_application_context.h"
#include "nelvoutils/known_folders.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/process_utils.h"
#include "nelvoutils/xml_parser.h"
#include "platform/code_signature.h"
#include "platform/net/tls_settings.h"
#include "platform/timing.h"
#include "services/asset_downloader.h"
#include "testbed/fixtures/package_fixture.h"
#include "testbed/server/test_certificates.h"
#include "testbed/server/test_server.h"
#include "testbed/services/package_services.h"
#include "testbed/signing/signing.h"
#include "testbed/support/log_capture.h"
#include "testbed/support/net_test_support.h"
#include "testbed/support/test_support.h"
#include "ui/testing/recording_view_mediator.h"

namespace {

using Strings = std::vector<std::string>;
using Signer = testbed::LctContentOptions::Signer;

// Distinctive enough to search for: the full run compares it with what the tool read and looks for
// it in each captured log line.
constexpr char kToken[] = "qis-access-token-7f3a";

// The configuration the tool is given, byte for byte; {token} is the token
// file's path.
constexpr char kConfigFixture[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<logs>
  <log id="QIS" value="{token}"/>
  <log id="Vandry">
    <root_path>userLogs</root_path>
    <extended_path>Vandry/</extended_path>
    <destination_folder>LogCollectorPath_userTemp</destination_folder>
    <folder value="TRUE" getfull="TRUE"/>
  </log>
  <log id="Vandry">
    <root_path>LibraryLogs</root_path>
    <extended_path>Vandry/</extended_path>
    <destination_folder>LogCollectorPath_systemTemp</destination_folder>
    <folder value="TRUE" getfull="TRUE"/>
  </log>
  <log id="KVLClient.log">
    <root_path>userLogs</root_path>
    <destination_folder>LogCollectorPath_userTemp</destination_folder>
    <folder value="TRUE" getfull="FALSE"/>
    <restrictFiles value="FALSE">
      <restrictFileNames>
        <restrictFileName value="KVL"/>
      </restrictFileNames>
    </restrictFiles>
  </log>
  <log id="KVLClientFolder">
    <root_path>userLogs</root_path>
    <extended_path>KVL</extended_path>
    <destination_folder>LogCollectorPath_userTemp/KVL/</destination_folder>
    <folder value="TRUE" getfull="TRUE"/>
  </log>
</logs>
)";

// The lines of the double's record, by their first word (the arguments in
// order under "arg").
std::multimap<std::string, std::string> ReadToolRecord(const std::string& path) {
  // A multimap, because "arg" occurs once for each argument and equal keys keep the order in which
  // they were inserted.
  std::multimap<std::string, std::string> record;
  std::string text = testsupport::ReadFile(path);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline ends at the end of the text; start then becomes size + 1 and
    // the loop stops.
    if (end == std::string::npos)
      end = text.size();
    const std::string line = text.substr(start, end - start);
    // Only the first space splits the line, so "uid 65534 65534" gives the key "uid" and the value
    // "65534 65534". A line with no space becomes a key with an empty value.
    const size_t space = line.find(' ');
    record.emplace(line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1));
    start = end + 1;
  }
  return record;
}

std::string First(const std::multimap<std::string, std::string>& record, const std::string& key) {
  auto found = record.find(key);
  return found == record.end() ? "<none>" : found->second;
}

using testsupport::ThreadCount;
using testsupport::WaitUntil;

// The log collector's download, start and report.
constexpr auto kToolBound = std::chrono::seconds(120);

bool ToolRunning(const std::string& folder) {
  std::vector<RunningProcessInfo> processes;
  ProcessUtils::GetRunningProcesses(processes);
  for (const RunningProcessInfo& process : processes) {
    // A prefix test: rfind from position 0 can match only at the start. The added "/" keeps a
    // sibling such as "LCT2" from counting as "LCT".
    if (process.executablePath.rfind(folder + "/", 0) == 0)
      return true;
  }
  return false;
}

// Holds one run of the workflow: a test calls ServeTool, then Start, then Report, and reads what
// the tool recorded once Report has returned. Tests that steer a running tool do so between Start
// and Report.
class LctWorkflowHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::ClearProxyEnvironment();
    platform::SetCodeSigningAnchorPath(testbed::MakerRootPath());
    platform::net::TlsSettings::SetExtraCaFile(testbed::CaFile());
    // Installed before a handler exists, so that the events it sends end up in record_, where
    // Report looks for them.
    coretest::InstallRecordingAnalytics(record_);
    context_.assetDownloader = std::make_unique<AssetDownloader>();
    // The run's folder is "LCT" below this one; Folder() spells out the same path and has to
    // change with it.
    context_.temporaryFolder = dir_ / "run";
    context_.getUserProfile()->accessToken = kToken;
    // The same code is passed by Start() and expected by Expected(), so the three change together.
    context_.getWorkflowManager()->setLctErrorCode("P206");
    // A fatal failure here makes the test framework skip the test body, so no test runs with an
    // unset logs_.
    ASSERT_TRUE(NelvoUtils::GetKnownFolderPath(NelvoUtils::KnownFolder::kUserLogs, logs_));
    logs_ += "/LCT";
  }
  void TearDown() override {
    // The handler goes first, since its run may still be using the server, the TLS setting and the
    // analytics that are taken down after it.
    handler_.reset();
    server_.Stop();
    platform::net::TlsSettings::SetExtraCaFile("");
    QEVWrapper::destroyInstance();
    IngestWrapper::destroyInstance();
  }

  std::string Folder() const { return dir_ / "run/LCT"; }
  std::string RecordPath() const { return dir_ / "tool-record"; }
  // The text the double is steered by: Scenario("exit=3\n") gives a "record=" line, a "logs=" line
  // and then "exit=3". Callers end each extra line with a newline so that another can follow.
  std::string Scenario(const std::string& extra = "") const {
    return "record=" + RecordPath() + "\nlogs=" + logs_ + "\n" + extra;
  }

  // Serves the log collector's package built from `options` (its scenario
  // by default Scenario()).
  void ServeTool(testbed::LctContentOptions options = {}, int manifestStatus = 200) {
    // The default applies only to an empty scenario. A caller that sets its own has to bring the
    // "record=" and "logs=" lines too, usually by passing its extra lines through Scenario().
    if (options.scenario.empty())
      options.scenario = Scenario();
    testbed::MakeLctContent(dir_ / "duziv", options);
    duziv_ = {.name = "DUZIV", .source = dir_ / "duziv", .manifest_status = manifestStatus};
    testbed::AddDownloadNetwork(server_, {.packages = {duziv_}, .work_folder = dir_ / "built"});
    // The manifest's URL is built from the server, so it is asked for after the start, and the
    // workflow must not be started before it is set.
    server_.Start();
    context_.getFeaturesData()->setLctManifestUrl(testbed::PackageManifestUrl(server_, duziv_));
  }

  void Start() {
    // Set before the workflow starts, because a run that finds this flag false when the tool ends
    // counts as one the user has quit, reported with 11.
    context_.getWorkflowManager()->logCollectionRunning = true;
    handler_ = std::make_unique<LctWorkflowHandler>();
    // Returns while the run goes on in the background; tests wait for a sign of progress or for
    // Report().
    handler_->startLctWorkflow("P206");
  }

  // The one report, once sent.
  std::string Report() {
    // Waits up to kToolBound for the first event, destroys the handler and then reads the events
    // again, so that one sent late, during the teardown, is counted as well. Without any event the
    // result is an empty string, which makes the caller's comparison fail too.
    Strings events;
    EXPECT_TRUE(WaitUntil(
        [&] {
          events = record_->callsStartingWith("IngestWrapper::sendEvent");
          return !events.empty();
        },
        kToolBound))
        << "no report";
    handler_.reset();
    events = record_->callsStartingWith("IngestWrapper::sendEvent");
    EXPECT_EQ(events.size(), 1u);
    return events.empty() ? "" : events.front();
  }

  // The report with its changing count taken out.
  static std::string WithoutCount(std::string report) {
    // Cuts from the key up to and including the next ';': "{event.count=7;event.error_code=P206}"
    // becomes "{event.error_code=P206}", 14 characters shorter. Needed because the count is a
    // duration and differs from run to run.
    const size_t at = report.find("event.count=");
    if (at != std::string::npos)
      report.erase(at, report.find(';', at) + 1 - at);
    return report;
  }

  static std::string Expected(const std::string& type, const std::string& value,
                              const std::string& subError) {
    // Expected("error", "", "5") ends in
    // ",error,log,){event.error_code=P206;vdq.sub_error_code=5}". An empty subError leaves its
    // field out altogether, so a success is also checked for not carrying one.
    return "IngestWrapper::sendEvent(,Log Collection," + type + ",log," + value +
           "){event.error_code=P206" + (subError.empty() ? "" : ";vdq.sub_error_code=" + subError) +
           "}";
  }

  testsupport::TempDir dir_;
  // The order of these members matters: context_ is built from record_, and page_ from context_.
  // They are destroyed in reverse, with the handler first and the temporary folder last.
  std::shared_ptr<coretest::CallRecord> record_ = std::make_shared<coretest::CallRecord>();
  coretest::FakeApplicationContext context_{record_};
  // Its initializer installs the mediator whose calls appear in record_ under "ViewMediator".
  uitest::RecordingViewMediator& page_{uitest::InstallRecordingViewMediator(context_)};
  testbed::TestServer server_{{.tls = true}};
  testbed::NetworkPackage duziv_;
  std::string logs_;
  std::unique_ptr<LctWorkflowHandler> handler_;
};

TEST_F(LctWorkflowHandlerTest, AFullRunGivesTheToolItsCommandLineConfigurationAndPrivateToken) {
  // Made before the run starts, so that the search for the token at the end covers the messages of
  // the whole run.
  testsupport::LogCapture log;
  ServeTool();
  Start();
  const std::string report = Report();

  const auto tool = ReadToolRecord(RecordPath());
  Strings arguments;
  for (auto [it, end] = tool.equal_range("arg"); it != end; ++it)
    arguments.push_back(it->second);
  const std::string config = Folder() + "/lctConfig.xml";
  const std::string token = Folder() + "/QISToken.tmp";
  // Compared as a whole list, so an additional argument or another order fails as well.
  EXPECT_EQ(arguments, (Strings{"sourceApp=LCA", "hostName=VDDI", "configFile=" + config}));
  EXPECT_EQ(First(tool, "config_read"), "1");
  EXPECT_EQ(First(tool, "token_path"), token);
  EXPECT_EQ(First(tool, "token"), kToken);
  // The double notes the mode while it runs; by the time the test could look, the token file has
  // been deleted.
  EXPECT_EQ(First(tool, "token_mode"), "600");
  EXPECT_EQ(First(tool, "folder_mode"), "700");
  std::string expectedConfig = kConfigFixture;
  // 7 is the length of "{token}", which occurs once in the fixture.
  expectedConfig.replace(expectedConfig.find("{token}"), 7, token);
  EXPECT_EQ(testsupport::ReadFile(config), expectedConfig);
  EXPECT_FALSE(testsupport::Inspect(token).exists);
  EXPECT_EQ(testsupport::Inspect(Folder()).mode, 0700u);

  const std::string archive = First(tool, "archive");
  EXPECT_EQ(archive.rfind("TalvoLogs_", 0), 0u) << archive;
  EXPECT_EQ(WithoutCount(report), Expected("success", archive, ""));
  // Seconds since the start: a run of about a second.
  const size_t count = report.find("event.count=") + 12;
  // count points just past the 12 characters of "event.count=", and the digits run up to the next
  // ';', so "event.count=1;" is read as 1.
  EXPECT_LE(std::stoi(report.substr(count, report.find(';', count) - count)), 60) << report;
  // The exact sequence is required: progress has to come before completion, and an additional call
  // to the page fails the test.
  EXPECT_EQ(record_->callsStartingWith("ViewMediator"),
            (Strings{"ViewMediatorUIMac::getMainWindow",
                     "ViewMediatorUIMac::setCloseButtonEnabled(main,1)",
                     "ViewMediator::showLCTProgress", "ViewMediator::showLCTComplete"}));
  EXPECT_TRUE(context_.getWorkflowManager()->logCollectionRunning);
  // The token never reaches a log.
  for (const std::string& line : log.messages())
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

struct OutcomeCase {
  // Also the suffix of the test's name, so it must be unique and made of letters and digits.
  const char* name;
  // Its scenario holds just the lines special to the case; the test body adds the common ones.
  testbed::LctContentOptions tool;
  int manifestStatus;
  std::string subError;
  // Files in the logs folder before the run.
  Strings logFiles{};
};

// Found by the test framework through the argument's type; a failing case is then printed by name
// and not as raw bytes.
void PrintTo(const OutcomeCase& c, std::ostream* out) {
  *out << c.name;
}

class LctOutcomeTest : public LctWorkflowHandlerTest,
                       public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(LctOutcomeTest, EachFailureReportsItsCode) {
  const OutcomeCase& c = GetParam();
  // Written before the tool starts, so these count as archives that were already there when the
  // run looks for its own.
  for (const std::string& file : c.logFiles)
    testsupport::WriteFile(logs_ + "/" + file, "earlier");
  testbed::LctContentOptions tool = c.tool;
  tool.scenario = Scenario(tool.scenario);
  ServeTool(tool, c.manifestStatus);
  Start();
  EXPECT_EQ(WithoutCount(Report()), Expected("error", "", c.subError));
  // The token file is gone once the tool has exited (where one was written).
  if (c.subError != "5") {
    // In the case left out, the package itself brings a folder of this name, which is what keeps
    // the token file from being written.
    EXPECT_FALSE(testsupport::Inspect(Folder() + "/QISToken.tmp").exists);
  }
}

// The cases follow the order of the run: manifest, executable, signature, maker, token file,
// configuration, tool. Each spoils one step and leaves the earlier ones working, so the code
// belongs to that step. With the process unknown, the earlier file and the tool's own make two
// candidates, and the run reports 10 instead of choosing. "3" stands both for a failed signature
// check and for the tool that exits with 3.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, LctOutcomeTest,
    ::testing::Values(OutcomeCase{"ManifestMissing", {}, 404, "1"},
                      OutcomeCase{"NoExecutable", {.with_executable = false}, 200, "2"},
                      OutcomeCase{"Unsigned", {.signer = Signer::kUnsigned}, 200, "3"},
                      OutcomeCase{"OtherAnchor", {.signer = Signer::kOtherAnchor}, 200, "3"},
                      OutcomeCase{"NotTheMaker", {.signer = Signer::kStranger}, 200, "4"},
                      OutcomeCase{"TokenFileBlocked", {.folders = {"QISToken.tmp"}}, 200, "5"},
                      OutcomeCase{"ConfigFileBlocked", {.folders = {"lctConfig.xml"}}, 200, "6"},
                      OutcomeCase{"ProcessUnknownTwoArchives",
                                  {.bundle_name = "Log Gatherer"},
                                  200,
                                  "10",
                                  {"TalvoLogs_earlier.zip"}},
                      OutcomeCase{"ToolFails", {.scenario = "exit=3\n"}, 200, "3"}),
    [](const auto& info) { return info.param.name; });

// The process unknown (a tool the search cannot find) and one file: the name
// is the file's path from "TalvoLogs" on.
TEST_F(LctWorkflowHandlerTest, OneArchiveWithoutAProcessIdGivesItsName) {
  // The "x-" in front shows where the name is cut: "x-TalvoLogs-only.zip" loses its first two
  // characters, which a cut at the last slash would keep.
  ServeTool(
      {.bundle_name = "Log Gatherer", .scenario = Scenario("archive=x-TalvoLogs-only.zip\n")});
  Start();
  EXPECT_EQ(WithoutCount(Report()), Expected("success", "TalvoLogs-only.zip", ""));
}

// With the process id known, only a file whose name holds it gives the name:
// a TalvoLogs file without it is passed over.
TEST_F(LctWorkflowHandlerTest, AKnownProcessIdPicksItsOwnArchive) {
  testsupport::LogCapture log;
  // A decoy: if the process id were ignored, this file would be a second candidate.
  testsupport::WriteFile(logs_ + "/TalvoLogs_earlier.zip", "earlier");
  // The "release=" file holds the tool back until the test creates it. A tool that left sooner
  // could be gone before the search found its process id, and the run would go the way of an
  // unknown process.
  ServeTool({.scenario = Scenario("archive=TalvoLogs_{pid}_now.zip\nrelease=" + (dir_ / "release") +
                                  "\n")});
  Start();
  // The tool stays until the search has found it.
  ASSERT_TRUE(
      WaitUntil([&] { return log.contains("Inside getLCTProcessID, LCT process ID received."); },
                kToolBound));
  testsupport::WriteFile(dir_ / "release", "");
  const std::string report = Report();
  const std::string archive = First(ReadToolRecord(RecordPath()), "archive");
  // Shows that the recorded name comes from this scenario; the process id in it is not known here,
  // so the report is compared with the record.
  EXPECT_NE(archive.find("_now.zip"), std::string::npos);
  EXPECT_EQ(WithoutCount(report), Expected("success", archive, ""));
}

// The user quits while a successful tool runs: 11 is added, the type stays
// "success" and nothing is looked up.
TEST_F(LctWorkflowHandlerTest, QuittingWhileTheToolRunsReportsEleven) {
  ServeTool({.scenario = Scenario("release=" + (dir_ / "release") + "\n")});
  Start();
  // The record exists only once the tool has started, so the quit falls into the tool's run and
  // not into the download.
  ASSERT_TRUE(WaitUntil([&] { return testsupport::Inspect(RecordPath()).exists; }, kToolBound));
  // Cleared before the tool is released. The other way round, the tool could exit while the flag
  // is still true and the run would end as a plain success.
  context_.getWorkflowManager()->logCollectionRunning = false;
  testsupport::WriteFile(dir_ / "release", "");
  EXPECT_EQ(WithoutCount(Report()), Expected("success", "", "11"));
  EXPECT_EQ(record_->callsStartingWith("ViewMediator::showLCTComplete"), Strings{});
}

// The tool comes over TLS only: a plain-http manifest is never asked for.
TEST_F(LctWorkflowHandlerTest, APlainHttpManifestIsRefused) {
  testsupport::LogCapture log;
  // Without the tls option this one speaks plain http. ServeTool is not used because it serves
  // from server_, which has TLS on.
  testbed::TestServer plain;
  testbed::MakeLctContent(dir_ / "duziv", {.scenario = Scenario()});
  duziv_ = {.name = "DUZIV", .source = dir_ / "duziv"};
  testbed::AddDownloadNetwork(plain, {.packages = {duziv_}, .work_folder = dir_ / "built"});
  plain.Start();
  const std::string url = testbed::PackageManifestUrl(plain, duziv_);
  // Guards the test's own premise: with an https URL the refusal below would not be exercised.
  ASSERT_EQ(url.rfind("http://", 0), 0u);
  context_.getFeaturesData()->setLctManifestUrl(url);
  Start();
  EXPECT_EQ(WithoutCount(Report()), Expected("error", "", "1"));
  EXPECT_TRUE(log.contains("Inside downloadLCT, refused a manifest URL that is not https: " + url));
  // A failed manifest download reports "1" as well, so the count of requests is what shows that
  // the refusal came before any connection.
  EXPECT_EQ(plain.RequestsTo("/TalvoESD/DUZIV/manifest.xml").size(), 0u);
  EXPECT_FALSE(testsupport::Inspect(RecordPath()).exists);
  plain.Stop();
}

TEST_F(LctWorkflowHandlerTest, AWorkingFolderThatCannotBeMadeReportsTwelve) {
  testsupport::WriteFile(dir_ / "file", "not a folder");
  // "file" is a regular file, so no folder can be made beneath it, not even by root. No package is
  // served, because the run has to end before any download.
  context_.temporaryFolder = dir_ / "file/run";
  Start();
  EXPECT_EQ(WithoutCount(Report()), Expected("error", "", "12"));
  EXPECT_EQ(record_->callsStartingWith("ViewMediator::showLCTProgress"), Strings{});
}

TEST_F(LctWorkflowHandlerTest, ElevatedWithoutAConsoleUserTheToolCannotStart) {
  testsupport::ScopedConsoleUser nobody(std::nullopt);
  // Elevated only as far as the context says, so the test needs no root. With no console user
  // there is nobody to run the tool as.
  context_.isAdmin = true;
  ServeTool();
  Start();
  EXPECT_EQ(WithoutCount(Report()), Expected("error", "", "9"));
  EXPECT_FALSE(testsupport::Inspect(RecordPath()).exists);
  // The token must not stay behind when the tool could not be started either.
  EXPECT_FALSE(testsupport::Inspect(Folder() + "/QISToken.tmp").exists);
}

TEST_F(LctWorkflowHandlerTest, AsRootTheToolRunsAsTheConsoleUserInAFolderOfItsOwn) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root";
  // The de-elevated tool reaches its folder through the test's own.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const std::string home = dir_ / "home";
  mkdir(home.c_str(), 0700);
  // These ids are the console user's, and the "uid" line of the record is checked against them.
  ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
  // The tool cannot create files in the test's own folder, which belongs to root, so its record
  // goes to a folder that it owns.
  const std::string records = dir_ / "records";
  mkdir(records.c_str(), 0700);
  ASSERT_EQ(chown(records.c_str(), 65534, 65534), 0);
  testsupport::ScopedConsoleUser console(testsupport::NobodyWithHome(home));
  context_.isAdmin = true;
  // Looked up again now that a console user is set, as SetUp filled logs_ before that.
  std::string logs;
  ASSERT_TRUE(NelvoUtils::GetKnownFolderPath(NelvoUtils::KnownFolder::kUserLogs, logs));
  // Written out because Scenario() would name RecordPath() and logs_, neither of which fits the
  // console user.
  ServeTool({.scenario = "record=" + records + "/tool\nlogs=" + logs + "/LCT\n"});
  Start();
  const std::string report = Report();

  const auto tool = ReadToolRecord(records + "/tool");
  EXPECT_EQ(First(tool, "uid"), "65534 65534");
  EXPECT_EQ(First(tool, "token"), kToken);
  EXPECT_EQ(First(tool, "token_mode"), "600");
  // Mode 600 lets only the owner read the file, so it has to belong to the console user for the
  // tool to get its token.
  EXPECT_EQ(First(tool, "token_uid"), "65534");
  EXPECT_EQ(First(tool, "config_read"), "1");
  // Root unpacked, checked and configured the tool where only root writes.
  EXPECT_EQ(First(tool, "folder_uid"), "0");
  // 755 here against 700 in the ordinary run: the tool is now another user than the folder's owner
  // and still has to enter and read it.
  EXPECT_EQ(First(tool, "folder_mode"), "755");
  EXPECT_EQ(WithoutCount(report), Expected("success", First(tool, "archive"), ""));
  const testsupport::FileFacts folder = testsupport::Inspect(Folder());
  EXPECT_EQ(folder.mode, 0755u);
  EXPECT_EQ(folder.uid, 0u);
  EXPECT_EQ(testsupport::Inspect(Folder() + "/" + LctWorkflowHandler::kToolExecutable).uid, 0u);
  // Others may search the run's temporary folder, never write it.
  const mode_t run = testsupport::Inspect(dir_ / "run").mode;
  EXPECT_EQ(run & 0001, 0001u);
  // 0022 are the write bits of group and others. A mode of 0711 passes both checks, since it has
  // 0001 and neither write bit; 0775 fails this one.
  EXPECT_EQ(run & 0022, 0u);
}

TEST_F(LctWorkflowHandlerTest, ASecondRunStartsFromAFreshFolder) {
  ServeTool();
  Start();
  Report();
  // Put into the folder after the first run, so it can disappear only if the second run clears the
  // folder before unpacking.
  testsupport::WriteFile(Folder() + "/left-over", "first run");
  Start();
  EXPECT_EQ(WithoutCount(Report()).rfind("IngestWrapper::sendEvent(,Log Collection,success", 0),
            0u);
  EXPECT_FALSE(testsupport::Inspect(Folder() + "/left-over").exists);
}

// The teardown destroys the handler while the tool runs, or while the
// download waits for a stalled peer: it returns promptly, with no thread
// left, no report and no token file.
TEST_F(LctWorkflowHandlerTest, TheDestructorStopsARunningToolOrDownload) {
  // The download engine's own waits for a stalled segment, a twentieth.
  platform::Timing::SetScaleForTesting(0.05);
  // Before the server starts: what is left at the end, once it has stopped.
  // A sanitizer's own helper thread starts with the first thread made.
  std::thread([] {}).join();
  const size_t threads = ThreadCount();
  // Nothing in this test releases the tool, so its end has to come from the handler's destructor.
  ServeTool({.scenario = Scenario("wait=killed\n")});
  // The running tool comes first, because the fault set for the download stays in place for the
  // rest of the test.
  for (bool duringDownload : {false, true}) {
    SCOPED_TRACE(duringDownload ? "download" : "tool");
    record_->clearCalls();
    if (duringDownload)
      server_.SetFaults("/TalvoESD/DUZIV/DUZIV.zip",
                        {.stall_after = 1000, .stall = platform::Timing::Nominal(600000)});
    // The first pass has already fetched the package. Without this, the second pass would see that
    // old request and destroy the handler before its own download had begun.
    server_.ClearRequests();
    Start();
    if (duringDownload) {
      ASSERT_TRUE(WaitUntil(
          [&] { return !server_.RequestsTo("/TalvoESD/DUZIV/DUZIV.zip").empty(); }, kToolBound));
    } else {
      ASSERT_TRUE(WaitUntil([&] { return testsupport::Inspect(RecordPath()).exists; }, kToolBound));
      // Makes the check after the destructor mean something: the token file was there and has been
      // removed.
      EXPECT_TRUE(testsupport::Inspect(Folder() + "/QISToken.tmp").exists);
    }
    const auto before = std::chrono::steady_clock::now();
    handler_.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
    // Read after the destructor has returned, when the run can no longer add a report.
    EXPECT_EQ(record_->callsStartingWith("IngestWrapper::sendEvent"), Strings{});
    EXPECT_FALSE(testsupport::Inspect(Folder() + "/QISToken.tmp").exists);
    EXPECT_FALSE(ToolRunning(Folder()));
  }
  // Stopped first, so that the server's own threads are not taken for ones the handler left.
  server_.Stop();
  // Polled, since threads may take a moment to disappear; fewer than before is fine.
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= threads; }, std::chrono::seconds(30)))
      << ThreadCount() << " threads, " << threads << " before";
}

}  // namespace
