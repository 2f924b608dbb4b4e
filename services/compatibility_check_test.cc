// The compatibility check against catalogues the testbed serves from scenario
// descriptions (scripts written as plain text), with the real script runner.
#include "services/compatibility_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "api/testing/fake_application_context.h"
#include "nelvoutils/js_utils.h"
#include "nelvoutils/json_utils.h"
#include "nelvoutils/log_levels.h"
#include "platform/os_version.h"
#include "platform/timing.h"
#include "platform/timing_testing.h"
#include "services/products_data.h"
#include "testbed/server/scenario.h"
#include "testbed/server/test_server.h"
#include "testbed/support/build_paths.h"
#include "testbed/support/log_capture.h"
#include "testbed/support/net_test_support.h"
#include "testbed/support/test_support.h"

namespace {

using Params = ICompatibilityCheck::EventParams;
using Strings = std::vector<std::string>;
using testsupport::LogCapture;

// One product entry of the served catalogue. As an aggregate it lets a test leave off trailing
// members: {"1.0"} is an enabled version with neither range nor script.
struct Version {
  std::string version;
  std::string range{};    // none when empty
  std::string script{};   // none when empty
  bool disabled = false;  // at product level
};

// One channel of products on the platform every run accepts.
std::string Catalogue(const std::vector<Version>& versions) {
  // The values go into the XML unescaped, so versions and ranges must hold no markup characters.
  // Products keep the order of the vector, and the tests list the newest version first.
  std::string xml = "<channels><channel name=\"vdm\"><products>";
  for (const Version& v : versions) {
    xml += "<product id=\"VDQC\" version=\"" + v.version + "\">";
    xml += "<custom-data><custom-entry key=\"systemRequirementURL\"><value>https://req/" +
           v.version + "</value></custom-entry>";
    if (v.disabled)
      xml += "<custom-entry key=\"isVersionDisabled\"><value>true</value></custom-entry>";
    xml += "</custom-data><platforms><platform id=\"osx10\"><systemCompatibility><operatingSystem>";
    // Without a range the element stays empty, which is not the same as an empty range:
    // checkOSRanges passes an empty list but refuses a list holding one empty text.
    if (!v.range.empty())
      xml += "<range>" + v.range + "</range>";
    xml +=
        "</operatingSystem></systemCompatibility><languageSet><locales><locale "
        "name=\"en_US\"/></locales></languageSet></platform></platforms></product>";
  }
  return xml + "</products></channel></channels>";
}

// A script whose reply is the given JSON text (as a script literal).
std::string Replying(const std::string& json) {
  // The JSON lands between single quotes without escaping, so it must contain no single quote,
  // backslash or line break, or the script would return something else or fail to parse.
  return "function checkCompatibility(info, hw) { return '" + json + "'; }";
}

const std::string kSuccess = Replying(R"({"checkResult":"success"})");
const std::string kWarn =
    Replying(R"({"checkResult":"warn","failingList":[{"type":"CPU","message":"slow"}]})");
// Two failures, so that the joining of the types shows: they come out as "RAM ,GPU", the messages
// as two separate entries.
const std::string kBlock = Replying(
    R"({"checkResult":"fail","action":"block","failingList":[{"type":"RAM","message":"m1"},{"type":"GPU","message":"m2"}]})");

// Runs the check against a local server and a stand-alone context. A test calls Serve first, which
// loads the product data, and then Find, which fills result_, minimumOS_ and the two maps. Those
// outputs live as long as the fixture, so a test that searches repeatedly has to clear the maps
// itself.
class CompatibilityCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::ClearProxyEnvironment();
    JSUtils::SetScriptRunnerPath(build_paths::kScriptRunner);
    // Far beyond any script here but the endless one, which sets its own.
    JSUtils::SetEvaluationTimeLimit(std::chrono::hours(10));
    context_.locale = "en_US";
    // The default system is 10.15.7. A test about ranges sets another one before it calls Find.
    Running({10, 15, 7});
  }
  void TearDown() override {
    // The check goes first, while the context's product data and the server still stand, so that
    // work it has started does not outlive what it may use.
    check_.reset();
    context_.productsData.reset();
    server_->Stop();
    // The timing scale, the evaluation limit and the system version are process-wide. Without
    // putting them back, the hundredfold shortening of the endless-script test would reach the
    // tests that run after it.
    platform::Timing::SetScaleForTesting(1);
    JSUtils::SetEvaluationTimeLimit(std::chrono::seconds(30));
    platform::ClearOperatingSystemVersionOverride();
  }

  static void Running(platform::OsVersion version) {
    platform::SetOperatingSystemVersionForTesting(version);
  }

  // Serves the catalogue through a scenario's catalogue route, the scripts
  // beside it, and loads it into the context's catalogue.
  void Serve(const std::vector<Version>& versions) {
    // The description has one catalogue route: replies are keyed by product id and scripts by
    // version. Going through text and ParseScenario exercises the same path as a written scenario.
    Json::Value route;
    route["service"] = "catalogue";
    route["replies"]["VDQC"] = Catalogue(versions);
    for (const Version& v : versions) {
      // A version without a script gets no entry at all, which differs from serving an empty
      // script.
      if (!v.script.empty())
        route["scripts"][v.version] = v.script;
    }
    Json::Value scenario;
    scenario["routes"].append(route);
    testbed::AddScenarioRoutes(testbed::ParseScenario(JsonUtils::WriteCompact(scenario), ""),
                               *server_);
    // Started before the address is put together, because the port is read from the running
    // server.
    server_->Start();
    context_.config.setValue("productServiceUrl",
                             "http://127.0.0.1:" + std::to_string(server_->port()) +
                                 testbed::kCataloguePath + "?channel=vdm");
    auto products = std::make_unique<ProductsData>();
    // A fatal assertion leaves only this function. The context gets the new product data after a
    // successful fetch and otherwise keeps what it had.
    ASSERT_TRUE(products->fetchProductsData("VDQC", false));
    context_.productsData = std::move(products);
  }

  int32_t Find() {
    // In the tests below 0 means the newest enabled version is installed (or the catalogue is
    // empty), 2 that an older one is, and 1 that none can be.
    return check_->findLatestApplicableVersion(result_, minimumOS_, hosted_, ingest_);
  }

  coretest::FakeApplicationContext context_;
  std::unique_ptr<testbed::TestServer> server_ = std::make_unique<testbed::TestServer>();
  std::unique_ptr<CompatibilityCheck> check_ = std::make_unique<CompatibilityCheck>();
  CompatibilityCheckResult result_;
  std::string minimumOS_;
  Params hosted_;
  Params ingest_;
};

TEST_F(CompatibilityCheckTest, RangesPassByTheirFormAndKeepTheLowestLowerBound) {
  struct Case {
    Strings ranges;
    std::string running;
    bool passes;
    std::string minimum;
  };
  // Versions compare part by part: 10.14.6 lies in 10.13-10.15.7 because 14 is between 13 and 15.
  // A range open below, such as -10.14, gives no minimum. With 10.15-10.15.7, 10.13-10.13.9 and
  // 10.14- on 10.12.0 each one fails, so the minimum falls from 10.15 to 10.13 and stays there.
  // With 10.12- and 10.9- on 10.13.0 the first passes, so 10.9 is not looked at and the minimum
  // remains 10.12.
  const std::vector<Case> cases = {
      {{"10.13-10.15.7"}, "10.15.7", true, "10.13"},
      {{"10.13-10.15.7"}, "10.14.6", true, "10.13"},
      {{"10.13-10.15.7"}, "11.0.1", false, "10.13"},
      {{"10.13-10.15.7"}, "10.12.6", false, "10.13"},
      {{"10.15-"}, "10.15.0", true, "10.15"},
      {{"10.15-"}, "12.1.0", true, "10.15"},
      {{"10.15-"}, "10.14.6", false, "10.15"},
      {{"-10.14"}, "10.13.6", true, ""},
      {{"-10.14"}, "10.15.0", false, ""},
      {{"10.15.7"}, "10.15.7", true, "10.15.7"},
      {{"10.15.7"}, "10.15.6", false, "10.15.7"},
      // Equal number by number and in count: 10.15 is not 10.15.0.
      {{"10.15"}, "10.15.0", false, "10.15"},
      {{}, "10.15.7", true, ""},
      {{""}, "10.15.7", false, ""},
      {{"", "10.14-"}, "10.13.6", false, "10.14"},
      // Only the first two parts count.
      {{"10.13-10.14-12.0"}, "11.0.0", false, "10.13"},
      {{"10.13-10.14-9.0"}, "10.13.6", true, "10.13"},
      // The lowest lower bound of those seen; a passing range ends the walk.
      {{"10.15-10.15.7", "10.13-10.13.9", "10.14-"}, "10.12.0", false, "10.13"},
      {{"10.12-", "10.9-"}, "10.13.0", true, "10.12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.ranges) + " " + c.running);
    // Fresh for each case, since the minimum is gathered across the ranges of one call and a
    // leftover would mix with the next list.
    std::string minimum;
    EXPECT_EQ(check_->checkOSRanges(c.ranges, c.running, minimum), c.passes);
    // The minimum is also reported when the upper bound is what failed: 11.0.1 against
    // 10.13-10.15.7 still yields 10.13. Find treats that situation separately and leaves its own
    // minimum empty.
    EXPECT_EQ(minimum, c.minimum);
  }
}

// Calls the script step directly. The verdicts are 0 for success, 1 for a reply that gives no
// known verdict, 2 for a block, 3 for a warning and 4 for a failure whose action is not "block".
// The fail kind is 0 for a warning, 1 for a failure and -1 when neither was found.
TEST_F(CompatibilityCheckTest, ScriptRepliesGiveTheirVerdicts) {
  Serve({{"1.0"}});
  struct Case {
    const char* name;
    std::string script;
    int32_t verdict;
    int32_t failKind;
    Strings messages;
    std::string types;
  };
  // A marker that tells "left alone" from "set to empty". Text that is not JSON leaves the types
  // as they were, while [1,2] parses and sets them to the empty text.
  const std::string unchanged = "unchanged";
  // Entries of the failing list are kept even when they are odd: [7,{"type":{}}] gives two empty
  // messages, and two empty types joined by " ," give " ,". An unknown verdict still has its list
  // read, but its fail kind stays -1.
  const std::vector<Case> cases = {
      {"success", kSuccess, 0, -1, {}, unchanged},
      {"warn", kWarn, 3, 0, {"slow"}, "CPU"},
      {"block", kBlock, 2, 1, {"m1", "m2"}, "RAM ,GPU"},
      {"fail, other action", Replying(R"({"checkResult":"fail","action":"ask"})"), 4, 1, {}, ""},
      {"fail, no action",
       Replying(R"({"checkResult":"fail","failingList":[{"type":"OS"}]})"),
       4,
       1,
       {""},
       "OS"},
      {"unknown verdict",
       Replying(R"({"checkResult":"maybe","failingList":[{"type":"X"}]})"),
       1,
       -1,
       {""},
       "X"},
      {"not JSON", Replying("all good"), 1, -1, {}, unchanged},
      {"JSON of another shape", Replying("[1,2]"), 1, -1, {}, ""},
      {"odd members",
       Replying(R"({"checkResult":"warn","failingList":[7,{"type":{}}]})"),
       3,
       0,
       {"", ""},
       " ,"},
      {"no script", "", 1, -1, {}, unchanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompatibilityCheckResult result;
    std::string types = unchanged;
    EXPECT_EQ(check_->runCompatibilityScript(c.script, result, types), c.verdict);
    EXPECT_EQ(result.failKind, c.failKind);
    EXPECT_EQ(result.failingMessages, c.messages);
    EXPECT_EQ(types, c.types);
  }
}

TEST_F(CompatibilityCheckTest, TheScriptReceivesTheClientInfoAndTheSummaryByteForByte) {
  // Uneven spaces, a tab, a line feed and a two-byte UTF-8 letter: parsing and rewriting this JSON
  // on its way to the script would alter it and fail the comparison.
  const std::string marker = "{ \"os\" :\t{\"type\": \"prepared\"},\n \"ram\": \"\xc3\xbc\" }";
  // Must be in place before fetchHardwareSummary runs, because the summary expected below is the
  // content of this file.
  testsupport::WriteFile(testsupport::ThrowAwayMachine::Current()->home() +
                             "/.local/state/Vandry/TVD/"
                             "HWCheckMarker.trace",
                         marker);
  // Differs from the fixture's en_US, so the client info can match only if it takes the locale
  // from the context.
  context_.locale = "de_DE";
  // The reply hands both arguments back as failure messages.
  const std::string echo =
      "function checkCompatibility(info, hw) { return JSON.stringify({checkResult: 'warn', "
      "failingList: [{type: 'a', message: info}, {type: 'b', message: hw}]}); }";
  // The echoing script warns, so 2.0 is skipped, its messages stay in result_, and the search ends
  // at 1.0 with 2.
  Serve({{"2.0", "", echo}, {"1.0", "", kSuccess}});
  LogCapture log;
  ASSERT_TRUE(check_->fetchHardwareSummary(true));
  EXPECT_EQ(Find(), 2);
  // The client info ends in a line feed that belongs to the argument; the summary has none added.
  EXPECT_EQ(result_.failingMessages,
            (Strings{"{\"context\":\"KEP\",\"locale\":\"de_DE\"}\n", marker}));
  EXPECT_EQ(check_->hardwareSummary(), marker);
  EXPECT_TRUE(log.contains("Fetching Hardware Summary done"));
  // The log shows the reply with the page of the latest version.
  EXPECT_THAT(
      log.messagesAt(nelvo::kLogInfo),
      ::testing::Contains(::testing::HasSubstr("\"systemRequirementURL\":\"https://req/2.0\"")));
}

// 10.13.6 is below 10.14, so 24.2 is skipped, and it lies within 10.12-10.13.9, so 24.1 is
// installed. The minimum kept for the caller is that of the skipped newest version.
TEST_F(CompatibilityCheckTest, AnOldSystemSkipsTheNewestVersionByItsRange) {
  Running({10, 13, 6});
  Serve({{"24.2", "10.14-"}, {"24.1", "10.12-10.13.9"}});
  LogCapture log;
  EXPECT_EQ(Find(), 2);
  EXPECT_EQ(minimumOS_, "10.14");
  // A refusal by range is no script failure, so the fail kind keeps its start value.
  EXPECT_EQ(result_.failKind, -1);
  EXPECT_TRUE(
      log.contains("Current OS '10.13.6' is incompatibile for version '24.2'. Minimum "
                   "required OS is '10.14'. Checking previous versions."));
  // The latest applicable version is the newest one considered, even though its range refuses the
  // system. The skipped list puts a comma after each version, the last included.
  EXPECT_EQ(hosted_, (Params{{"latestApplicableVersion", "24.2"},
                             {"versionsSkippedDueToOSRange", "24.2,"},
                             {"versionGettingInstalled", "24.1"}}));
  // The same facts under other key names, plus an error event. A range skip on its own gives code
  // 707; blocking and execution errors in later tests give 706.
  EXPECT_EQ(ingest_, (Params{{"vdq.latest_applicable_version", "24.2"},
                             {"vdq.versions_skipped_due_to_os_range", "24.2,"},
                             {"vdq.version_getting_installed", "24.1"},
                             {"event.error_type", "kep"},
                             {"event.error_code", "707"},
                             {"event.error_desc", "VersionSkippedDueToOSRange:24.2 {{|}} "}}));
}

// 11.0.1 is above the upper bound 10.15.7 of both versions. Naming 10.13 as the minimum would
// mislead on a system that is already newer, so it stays empty and the log speaks of lying between
// ranges.
TEST_F(CompatibilityCheckTest, ANewerSystemBetweenRangesKeepsNoMinimum) {
  Running({11, 0, 1});
  Serve({{"24.2", "10.13-10.15.7"}, {"24.1", "10.12-10.15.7"}});
  LogCapture log;
  EXPECT_EQ(Find(), 1);
  EXPECT_EQ(minimumOS_, "");
  EXPECT_TRUE(
      log.contains("Current OS '11.0.1' is incompatibile for version '24.2' and it lies "
                   "in between required OS ranges. Checking previous versions."));
  EXPECT_TRUE(log.contains("All the versions are incompatibile. Showing Error."));
  EXPECT_EQ(hosted_["versionsSkippedDueToOSRange"], "24.2,24.1,");
}

// A block ends the search: 24.1 would succeed but is not reached, so the maps hold no version
// being installed. In the key of the failing types the dots of the version become underscores,
// 24.2 giving failingParams_24_2.
TEST_F(CompatibilityCheckTest, ABlockingScriptStopsAtTheNewestVersion) {
  Serve({{"24.2", "", kBlock}, {"24.1", "", kSuccess}});
  EXPECT_EQ(Find(), 1);
  EXPECT_EQ(result_.failKind, 1);
  EXPECT_EQ(result_.failingMessages, (Strings{"m1", "m2"}));
  EXPECT_EQ(hosted_, (Params{{"latestApplicableVersion", "24.2"},
                             {"versionBlocking", "24.2"},
                             {"failingParams_24_2", "RAM ,GPU"}}));
  EXPECT_EQ(ingest_, (Params{{"vdq.latest_applicable_version", "24.2"},
                             {"vdq.version_blocking", "24.2"},
                             {"vdq.failing_params_24_2", "RAM ,GPU"},
                             {"event.error_type", "kep"},
                             {"event.error_code", "706"},
                             {"event.error_desc", "VersionBlocking:24.2 {{|}} "}}));
}

// Unlike a block, a warning lets the search go on to 24.1. The result still carries the message of
// 24.2, which tells the user why the newest version is not the one installed.
TEST_F(CompatibilityCheckTest, AWarningOnTheNewestInstallsTheNext) {
  Serve({{"24.2", "", kWarn}, {"24.1", "", kSuccess}});
  EXPECT_EQ(Find(), 2);
  EXPECT_EQ(result_.failKind, 0);
  EXPECT_EQ(result_.failingMessages, Strings{"slow"});
  EXPECT_EQ(hosted_["versionsSkippedDueToScript"], "24.2,");
  EXPECT_EQ(ingest_["vdq.versions_skipped_due_to_script"], "24.2,");
  EXPECT_EQ(hosted_["failingParams_24_2"], "CPU");
  EXPECT_EQ(hosted_["versionGettingInstalled"], "24.1");
  EXPECT_EQ(ingest_["vdq.version_getting_installed"], "24.1");
}

// Only the newest applicable version fills the caller's result and minimum;
// the refusals are listed most recent first.
TEST_F(CompatibilityCheckTest, RefusalsAreListedMostRecentFirst) {
  Running({10, 13, 6});
  // One refusal of each kind in catalogue order: by range, by warning, by block. The block has no
  // failing list.
  Serve({{"24.3", "10.14-"},
         {"24.2", "", kWarn},
         {"24.1", "", Replying(R"({"checkResult":"fail","action":"block"})")}});
  EXPECT_EQ(Find(), 1);
  EXPECT_EQ(minimumOS_, "10.14");
  // The newest version was refused by range before a script counted, so the result stays empty
  // although 24.2 warns and 24.1 blocks.
  EXPECT_EQ(result_.failKind, -1);
  EXPECT_TRUE(result_.failingMessages.empty());
  // Each refusal is put in front of the earlier ones, so the oldest version, refused last, heads
  // the text. The code 706 is the one that goes with that first entry.
  EXPECT_EQ(ingest_["event.error_desc"],
            "VersionBlocking:24.1 {{|}} VersionSkippedDueToScript:24.2 {{|}} "
            "VersionSkippedDueToOSRange:24.3 {{|}} ");
  EXPECT_EQ(ingest_["event.error_code"], "706");
  EXPECT_EQ(hosted_["versionsSkippedDueToOSRange"], "24.3,");
  EXPECT_EQ(hosted_["versionsSkippedDueToScript"], "24.2,");
  EXPECT_EQ(hosted_["versionBlocking"], "24.1");
  EXPECT_EQ(hosted_.count("versionGettingInstalled"), 0u);
}

TEST_F(CompatibilityCheckTest, ScriptsThatFailInstallTheirVersionWithAnExecutionError) {
  // Three ways to fail: an exception, a result that is not text, and a missing function. None of
  // them refuses the version: 24.2 is installed and the failure is only reported.
  for (const std::string& script : {
           std::string("function checkCompatibility() { throw new Error('no'); }"),
           std::string("function checkCompatibility() { return 42; }"),
           std::string("function other() { return '{}'; }"),
       }) {
    SCOPED_TRACE(script);
    // Every round needs a new server for its own script, a new check and empty maps, since
    // leftovers of the previous script would satisfy the expectations. Serve then points the
    // context at the new port.
    server_->Stop();
    server_ = std::make_unique<testbed::TestServer>();
    check_ = std::make_unique<CompatibilityCheck>();
    hosted_.clear();
    ingest_.clear();
    Serve({{"24.2", "", script}, {"24.1", "", kSuccess}});
    EXPECT_EQ(Find(), 0);
    EXPECT_EQ(hosted_["executionError"], "true");
    EXPECT_EQ(ingest_["vdq.execution_error"], "true");
    EXPECT_EQ(hosted_["versionGettingInstalled"], "24.2");
    EXPECT_EQ(ingest_["event.error_code"], "706");
    EXPECT_EQ(ingest_["event.error_desc"], "ExecutionError:24.2 {{|}} ");
    EXPECT_EQ(result_.failKind, -1);
  }
}

// A script that never returns ends at the evaluation limit and counts as one
// that failed, instead of holding the workflow.
TEST_F(CompatibilityCheckTest, AnEndlessScriptIsStoppedAndItsVersionInstalled) {
  Serve({{"24.2", "", "function checkCompatibility() { for (;;) {} }"}, {"24.1", "", kSuccess}});
  // The limit covers starting the runner too: it must outlast that work ten
  // times over, measured first with a script that returns. Measured, it needs
  // no sanitized run's stretch on top.
  std::string reply;
  auto start = std::chrono::steady_clock::now();
  // Measured while the scale is still 1 and the limit is hours long, so this run cannot be cut
  // short.
  ASSERT_TRUE(JSUtils::EvaluateScriptFunction(kSuccess, "checkCompatibility", {"", ""}, reply));
  const auto work = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  platform::SetUnstretchedTimingScaleForTesting(0.01);
  // Nominal times shrink to a hundredth, hence the division by 0.01. Work of 50 ms asks for 50 s
  // nominal, below the floor of 100 s, which is 1 s of real time; work of 200 ms gives 200 s
  // nominal and 2 s real.
  const auto limit = std::max<platform::Timing::Nominal>(
      std::chrono::seconds(100),
      std::chrono::milliseconds(static_cast<int64_t>(10 * work.count() / 0.01)));
  JSUtils::SetEvaluationTimeLimit(limit);

  start = std::chrono::steady_clock::now();
  EXPECT_EQ(Find(), 0);
  // Shows that the limit ended the script, not an early failure that would give the same maps. The
  // tenth taken off allows for inexact timers.
  EXPECT_GE(std::chrono::steady_clock::now() - start, platform::Timing::Real(limit) * 9 / 10);
  EXPECT_EQ(hosted_["executionError"], "true");
  EXPECT_EQ(hosted_["versionGettingInstalled"], "24.2");
}

TEST_F(CompatibilityCheckTest, DisabledVersionsLeaveNoTrace) {
  // Version 3.0 would block and 2.0 would fail its range if they were considered. As disabled
  // versions they appear neither as latest nor as skipped, and 1.0 counts as the newest.
  Serve({{"3.0", "", kBlock, true}, {"2.0", "99.0-", "", true}, {"1.0", "10.15-"}});
  EXPECT_EQ(Find(), 0);
  EXPECT_EQ(hosted_,
            (Params{{"latestApplicableVersion", "1.0"}, {"versionGettingInstalled", "1.0"}}));
}

// A catalogue with nothing but disabled versions gives 1, whereas one without versions gives 0 in
// the next test. The maps stay empty because no version was considered.
TEST_F(CompatibilityCheckTest, WithEveryVersionDisabledNothingCanBeInstalled) {
  Serve({{"2.0", "", kSuccess, true}, {"1.0", "", "", true}});
  LogCapture log;
  EXPECT_EQ(Find(), 1);
  EXPECT_TRUE(hosted_.empty());
  EXPECT_TRUE(ingest_.empty());
  EXPECT_EQ(result_.failKind, -1);
  EXPECT_EQ(minimumOS_, "");
  EXPECT_TRUE(log.contains("All the versions are incompatibile. Showing Error."));
}

TEST_F(CompatibilityCheckTest, WithoutVersionsTheMapsAreUntouched) {
  Serve({});
  // Filled beforehand, so the test also notices if the search clears the maps and does not merely
  // see that nothing was added.
  hosted_ = {{"kept", "1"}};
  ingest_ = {{"event.error_desc", "earlier"}};
  LogCapture log;
  EXPECT_EQ(Find(), 0);
  EXPECT_EQ(hosted_, (Params{{"kept", "1"}}));
  EXPECT_EQ(ingest_, (Params{{"event.error_desc", "earlier"}}));
  EXPECT_TRUE(log.contains("Product Version List is empty. So returning true for OS Checks "));
}

// The summary is waited for by whoever needs it, any number of times.
TEST_F(CompatibilityCheckTest, SummaryStartsFollowEachOtherAndTheDestructorWaits) {
  // The trailing line feed is part of the summary and must survive the reading.
  const std::string marker = "{\"os\":{}}\n";
  testsupport::WriteFile(testsupport::ThrowAwayMachine::Current()->home() +
                             "/.local/state/Vandry/TVD/"
                             "HWCheckMarker.trace",
                         marker);
  // Starting again while an earlier summary may still be under way has to work, so no wait stands
  // between the calls.
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(check_->fetchHardwareSummary(true));
  CompatibilityCheckResult result;
  std::string types;
  // Needs the summary as an argument for the script, so it waits for the last start before it
  // runs.
  EXPECT_EQ(check_->runCompatibilityScript(kSuccess, result, types), 0);
  EXPECT_EQ(check_->hardwareSummary(), marker);
  EXPECT_TRUE(check_->fetchHardwareSummary(true));
  // Destroys the check right after a new start, when the summary may still be in progress.
  check_.reset();
  // The temporary dies at the end of this expression, which repeats the case with the other
  // argument and no earlier summary.
  EXPECT_TRUE(std::make_unique<CompatibilityCheck>()->fetchHardwareSummary(false));
}

}  // namespace
