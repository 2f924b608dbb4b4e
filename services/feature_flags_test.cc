// The feature-flag client against the testbed's feature service on 127.0.0.1.
#include <gtest/gtest.h>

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
#include "services/features_data.h"
#include "testbed/server/test_certificates.h"
#include "testbed/server/test_server.h"
#include "testbed/services/content_services.h"
#include "testbed/support/log_capture.h"
#include "testbed/support/net_test_support.h"

namespace {

using testbed::FeatureEntry;
using testsupport::LogCapture;
using Texts = std::vector<std::string>;

constexpr char kUpdate[] = "com.talvo.vdd.update";
constexpr char kReferenceProducts[] = "com.talvo.vdq.additional.reference.products";

// The rules are inserted as raw JSON and the version as a quoted text, so a case with a version of
// another type has to write its data out itself.
std::string UpdateData(const std::string& version, const std::string& rules) {
  return "{\"version\":\"" + version + "\",\"rules\":" + rules + "}";
}

// Fetches feature entries from a local TLS server and compares what the client holds, what reached
// the gateway and what was logged. The context owns the client and features_ only points to it, so
// the pointer must be renewed whenever the client is replaced, as Fresh does.
class FeatureFlagsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::ClearProxyEnvironment();
    // The server speaks TLS with the testbed's certificate, so its authority has to be known
    // before the first fetch.
    platform::net::TlsSettings::SetExtraCaFile(testbed::CaFile());
    platform::SetOperatingSystemVersionForTesting(platform::OsVersion{12, 6, 1});
    platform::SetProcessTranslatedForTesting(false);
    auto features = std::make_unique<FeaturesData>();
    // Taken before the move, after which the local pointer is empty.
    features_ = features.get();
    context_.featuresData = std::move(features);
    server_.Start();
    context_.config.setValue("featureServiceUrl", server_.url(testbed::kFeatureServicePath));
    // In lower case here, while the reference product lists and the log line use XYZ: the client
    // has to bring the code to upper case to match.
    context_.config.setValue("sapCode", "xyz");
  }
  // The translated flag is process-wide and would otherwise make later tests read the rules of the
  // other platform key.
  void TearDown() override { platform::SetProcessTranslatedForTesting(false); }

  // Serves the entries and fetches them into a fresh client.
  bool Fetch(const std::string& entries) {
    testbed::AddFeatureServiceRoute(server_, {.body = testbed::FeatureResponse(entries)});
    Fresh();
    return features_->fetchFeatures();
  }
  // A client keeps what earlier fetches gave it, so each case starts with a new one. The recorded
  // calls and the log are emptied too, which ties later expectations to this client alone.
  void Fresh() {
    auto features = std::make_unique<FeaturesData>();
    features_ = features.get();
    context_.featuresData = std::move(features);
    record_->clearCalls();
    LogCapture::clear();
  }
  Texts VersionsSent() const { return record_->callsStartingWith("MessageGateway::setTvdVersion"); }
  // Nothing was taken from the service.
  void ExpectStartValues(const std::string& name) {
    // These are the values of a client that has fetched nothing. The consent precheck is the one
    // switch that starts as true.
    EXPECT_EQ(features_->highestCompatibleSelfUpdateVersion, "") << name;
    EXPECT_TRUE(VersionsSent().empty()) << name;
    EXPECT_TRUE(features_->getRefProductList().empty()) << name;
    EXPECT_FALSE(features_->enableLCT) << name;
    EXPECT_TRUE(features_->precheckLctConsent) << name;
    EXPECT_EQ(features_->getLctErrorCodeList(), "") << name;
  }

  // Declared before the context that shares it, since members are built in order of declaration.
  std::shared_ptr<coretest::CallRecord> record_ = std::make_shared<coretest::CallRecord>();
  coretest::FakeApplicationContext context_{record_};
  FeaturesData* features_ = nullptr;
  testbed::TestServer server_{{.tls = true}};
  LogCapture log_;
};

TEST_F(FeatureFlagsTest, TheRequestCarriesTheInstallersHeadersAndTheTokenWhenHeld) {
  context_.setProxyCredentials("", "");
  for (const std::string token : {"", "Bearer eyJ.t"}) {
    // Leaves only this round's request on record, so the count of one below also rules out a
    // repeated fetch.
    server_.ClearRequests();
    record_->bearerToken = token;
    EXPECT_TRUE(Fetch(""));
    const std::vector<testbed::RecordedRequest> requests =
        server_.RequestsTo(testbed::kFeatureServicePath);
    ASSERT_EQ(requests.size(), 1u);
    const testbed::RecordedRequest& request = requests[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("x-talvo-app-id"), "VandryInstaller");
    EXPECT_EQ(request.header("x-talvo-app-version"), "2.6.0.44");
    EXPECT_EQ(request.header("Accept"), "application/xml");
    // Reading a missing header gives an empty text, so this check is what shows that without a
    // token the header is absent and not sent empty.
    EXPECT_EQ(request.has_header("Authorization"), !token.empty()) << token;
    EXPECT_EQ(request.header("Authorization"), token);
  }
}

// A well-formed response without entries is a successful fetch: it returns true and warns of
// nothing. A body of no bytes, in the last test, is a failure.
TEST_F(FeatureFlagsTest, AnEmptyResponseChangesNothing) {
  EXPECT_TRUE(Fetch(""));
  ExpectStartValues("empty");
  EXPECT_TRUE(LogCapture::messagesAt(nelvo::kLogWarn).empty());
}

// Self-update entries on a native 12.6.1 unless a case says otherwise; the
// highest admitted version (numbers compared as numbers) goes to the gateway.
TEST_F(FeatureFlagsTest, TheHighestAdmittedSelfUpdateVersionIsTheOneToInstall) {
  // No upper bound, so it admits 12.6.1 and leaves the choice to the version numbers.
  const std::string osx = R"j({"osx10":"[10.13-)"})j";
  // 5.10.0 beats 5.2.0 because 10 is more than 2, where comparing text would choose the other.
  // Missing parts of a bound count as zero: 11.0.1 is above 11.0 and refused by [10.13-11.0],
  // while 11.0.0 equals 11.0 and passes [11.0-). In a translated process macarm64 decides and
  // osx10 is ignored, in both directions. Brackets may be missing on either side of the dash, and
  // a dash alone admits every system.
  const struct {
    const char* name;
    std::string entries;
    std::string version;  // empty: none
    std::string id;
    // With defaults here, a case names the system and the translation only where it departs from a
    // native 12.6.1.
    platform::OsVersion os = {12, 6, 1};
    bool translated = false;
  } cases[] = {
      {"suffixed id",
       FeatureEntry(std::string(kUpdate) + ".mac", "ENABLED", UpdateData("5.3.0", osx)), "5.3.0",
       std::string(kUpdate) + ".mac"},
      {"numbers compare as numbers",
       FeatureEntry("a.com.talvo.vdd.update", "ENABLED", UpdateData("5.2.0", osx)) +
           FeatureEntry("b.com.talvo.vdd.update", "ENABLED", UpdateData("5.10.0", osx)),
       "5.10.0", "b.com.talvo.vdd.update"},
      {"equal versions keep the first",
       FeatureEntry("a.com.talvo.vdd.update", "ENABLED", UpdateData("5.2.0", osx)) +
           FeatureEntry("b.com.talvo.vdd.update", "ENABLED", UpdateData("5.2.0", osx)),
       "5.2.0", "a.com.talvo.vdd.update"},
      {"inclusive upper bound below the system",
       FeatureEntry(kUpdate, "ENABLED", UpdateData("5.3.0", R"j({"osx10":"[10.13-11.0]"})j")),
       "",
       "",
       {11, 0, 1}},
      {"short lower bound",
       FeatureEntry(kUpdate, "ENABLED", UpdateData("5.3.0", R"j({"osx10":"[11.0-)"})j")),
       "5.3.0",
       kUpdate,
       {11, 0, 0}},
      {"exclusive lower bound above",
       FeatureEntry(kUpdate, "ENABLED", UpdateData("5.3.0", R"j({"osx10":"(13.0-]"})j")), "", ""},
      {"a translated process reads only its key",
       FeatureEntry(kUpdate, "ENABLED",
                    UpdateData("5.3.0", R"j({"osx10":"[10.0-)","macarm64":"[13.0-)"})j")),
       "",
       "",
       {12, 6, 1},
       true},
      {"translated and admitted",
       FeatureEntry(kUpdate, "ENABLED",
                    UpdateData("5.3.0", R"j({"osx10":"[13.0-)","macarm64":"[-)"})j")),
       "5.3.0",
       kUpdate,
       {12, 6, 1},
       true},
      {"dash alone", FeatureEntry(kUpdate, "ENABLED", UpdateData("5.3.0", R"j({"osx10":"-"})j")),
       "5.3.0", kUpdate},
      {"bracket and dash",
       FeatureEntry(kUpdate, "ENABLED", UpdateData("5.3.0", R"j({"osx10":"[-"})j")), "5.3.0",
       kUpdate},
      {"dash and parenthesis",
       FeatureEntry(kUpdate, "ENABLED", UpdateData("5.3.0", R"j({"osx10":"-)"})j")), "5.3.0",
       kUpdate},
  };
  for (const auto& c : cases) {
    // Set before the fetch, because the rules are judged while the response is being read.
    platform::SetOperatingSystemVersionForTesting(c.os);
    platform::SetProcessTranslatedForTesting(c.translated);
    EXPECT_TRUE(Fetch(c.entries)) << c.name;
    EXPECT_EQ(features_->highestCompatibleSelfUpdateVersion, c.version) << c.name;
    // The id of the entry that won is kept with its version; with no admitted entry it stays
    // empty.
    EXPECT_EQ(features_->selfUpdateFeatureId, c.id) << c.name;
    // The gateway hears of the final choice once. With 5.2.0 followed by 5.10.0 the record holds a
    // single call, not one for each better entry.
    EXPECT_EQ(VersionsSent(), c.version.empty()
                                  ? Texts{}
                                  : Texts{"MessageGateway::setTvdVersion(" + c.version + ")"})
        << c.name;
  }
}

// Entries that give no version, each with its line; every one leaves the
// client as it was.
TEST_F(FeatureFlagsTest, SelfUpdateEntriesThatCannotApply) {
  // The log level follows the cause: a disabled entry is information, a rule missing for this
  // platform is a trace line, and data that cannot be used is a warning. A rule that is not text
  // counts as missing, and so does a version that is a number.
  const struct {
    const char* name;
    std::string data;
    const char* state;
    int level;
    std::string line;
  } cases[] = {
      {"disabled", UpdateData("5.3.0", R"j({"osx10":"[-)"})j"), "DISABLED", nelvo::kLogInfo,
       std::string("Update feature flag is disabled: ") + kUpdate},
      {"state is case-sensitive", UpdateData("5.3.0", R"j({"osx10":"[-)"})j"), "enabled",
       nelvo::kLogInfo, std::string("Update feature flag is disabled: ") + kUpdate},
      {"no platform rule", UpdateData("5.3.0", R"j({"macarm64":"[-)"})j"), "ENABLED",
       nelvo::kLogTrace,
       "Inside checkFeatureList | No rule is defined for current platform:(osx10)"},
      {"rule of another type", UpdateData("5.3.0", R"j({"osx10":{"a":1}})j"), "ENABLED",
       nelvo::kLogTrace,
       "Inside checkFeatureList | No rule is defined for current platform:(osx10)"},
      {"not JSON", "{", "ENABLED", nelvo::kLogWarn,
       "Inside checkFeatureList | Unable to parse featureJsonStr"},
      {"no version", R"j({"rules":{"osx10":"[-)"}})j", "ENABLED", nelvo::kLogWarn,
       "Inside checkFeatureList | version is missing from featureValue"},
      {"version of another type", R"j({"version":5,"rules":{"osx10":"[-)"}})j", "ENABLED",
       nelvo::kLogWarn, "Inside checkFeatureList | version is missing from featureValue"},
      {"data is an array", R"j([{"version":"5.3.0"}])j", "ENABLED", nelvo::kLogWarn,
       "Inside checkFeatureList | version is missing from featureValue"},
      {"no rules", R"j({"version":"5.3.0"})j", "ENABLED", nelvo::kLogWarn,
       "Inside checkFeatureList | RulesNode is missing from featureValue"},
      {"rules of another type", R"j({"version":"5.3.0","rules":["[-)"]})j", "ENABLED",
       nelvo::kLogWarn, "Inside checkFeatureList | RulesNode is missing from featureValue"},
      {"range without a dash", UpdateData("5.3.0", R"j({"osx10":"[10.13]"})j"), "ENABLED",
       nelvo::kLogWarn,
       "Inside checkFeatureList | Malformed rule ([10.13]) for current platform:(osx10)"},
  };
  for (const auto& c : cases) {
    // An entry that cannot apply does not fail the fetch; the result is still true.
    EXPECT_TRUE(Fetch(FeatureEntry(kUpdate, c.state, c.data))) << c.name;
    ExpectStartValues(c.name);
    const Texts lines = LogCapture::messagesAt(c.level);
    // Compares the whole line at its exact level, so a changed wording or level fails the case.
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.name;
  }
}

TEST_F(FeatureFlagsTest, ReferenceProductsForThisProductAreKeptWhateverTheState) {
  // A reference product is kept when its parents name either of the two codes, so SEC counts
  // beside XYZ.
  context_.config.setValue("secondarySapCode", "SEC");
  // ANY is kept through the star, MINE through XYZ and SECOND through SEC. OTHER names just ABC
  // and is passed over. EMPTY has a separator but no parent, and the last entry has no name. MINE
  // matches by both XYZ and the star but is listed once.
  const std::string data =
      "<refProductList>"
      "<refProduct><name>ANY</name><parentProductList>ABC{|}*</parentProductList></refProduct>"
      "<refProduct><name>OTHER</name><parentProductList>ABC</parentProductList></refProduct>"
      "<refProduct><name>MINE</name><parentProductList>ABC{|}XYZ{|}*</parentProductList>"
      "</refProduct>"
      "<refProduct><name>SECOND</name><parentProductList>SEC</parentProductList></refProduct>"
      "<refProduct><name>EMPTY</name><parentProductList>{|}</parentProductList></refProduct>"
      "<refProduct><parentProductList>*</parentProductList></refProduct>"
      "</refProductList>";
  // The entry is disabled and its list is used all the same, unlike the self-update and log
  // collection entries, which need ENABLED.
  EXPECT_TRUE(Fetch(FeatureEntry(kReferenceProducts, "DISABLED", data)));
  EXPECT_EQ(features_->getRefProductList(), (Texts{"ANY", "MINE", "SECOND"}));
  const Texts info = LogCapture::messagesAt(nelvo::kLogInfo);
  EXPECT_NE(std::find(info.begin(), info.end(),
                      "Inside parseReferenceProductList. 3 reference product(s) added for XYZ"),
            info.end());
  for (const std::string& line : info)
    EXPECT_EQ(line.find("Adding OTHER"), std::string::npos);
  // The full list of warnings in order: a product meant for another parent, such as OTHER, does
  // not cause one.
  EXPECT_EQ(LogCapture::messagesAt(nelvo::kLogWarn),
            (Texts{"Inside parseReferenceProductList. Ignoring EMPTY reference product as "
                   "parentProductList data is missing",
                   "Inside parseReferenceProductList. Invalid reference product"}));

  // Calls the parser directly with no text and with an unclosed element. The fresh client matters,
  // since the list kept from the fetch above would make the emptiness check fail.
  for (const std::string bad : {"", "<refProductList>"}) {
    Fresh();
    EXPECT_FALSE(features_->parseReferenceProductList(bad));
    EXPECT_TRUE(features_->getRefProductList().empty());
  }
}

TEST_F(FeatureFlagsTest, LogCollectionEntries) {
  // The second flag works in reverse: enabling it turns the consent precheck off. It needs no data
  // for that.
  EXPECT_TRUE(Fetch(FeatureEntry("com.talvo.vdq.fg.feature.enableLct", "ENABLED",
                                 R"j({"errorCodeList":"P1|K23"})j") +
                    FeatureEntry("com.talvo.vdq.fg.feature.lctPrecheckDisable", "ENABLED", "")));
  EXPECT_TRUE(features_->enableLCT);
  EXPECT_EQ(features_->getLctErrorCodeList(), "P1|K23");
  EXPECT_FALSE(features_->precheckLctConsent);

  // An empty list does not undo the switch.
  EXPECT_TRUE(Fetch(FeatureEntry("com.talvo.vdq.fg.feature.enableLct", "ENABLED", "{}")));
  EXPECT_TRUE(features_->enableLCT);
  // True again because Fetch made a new client, not because this response switched it back.
  EXPECT_TRUE(features_->precheckLctConsent);

  // A disabled entry is ignored as a whole, its error codes included, and OFF is no more accepted
  // than DISABLED. An entry with an empty id or an unknown one changes nothing even when enabled.
  EXPECT_TRUE(Fetch(FeatureEntry("com.talvo.vdq.fg.feature.enableLct", "DISABLED",
                                 R"j({"errorCodeList":"P1"})j") +
                    FeatureEntry("com.talvo.vdq.fg.feature.lctPrecheckDisable", "OFF", "") +
                    FeatureEntry("", "ENABLED", "") + FeatureEntry("unknown", "ENABLED", "x")));
  ExpectStartValues("disabled entries");
}

// Whatever goes wrong with the service, the start values hold.
TEST_F(FeatureFlagsTest, AServiceThatGivesNothingUsableChangesNothing) {
  // The dropped connection would have delivered an admitted 5.3.0, so the start values prove that
  // nothing got through. With the drop at byte 0 the client sees an empty reply and logs the same
  // warning as for an empty body. The error page fails the fetch without a warning.
  const struct {
    const char* name;
    testbed::ContentReply reply;
    bool result;
    const char* warning;
  } cases[] = {
      {"empty body", {.body = ""}, false, "Could not get FeaturesData data since it is empty"},
      {"error page",
       {.status = 503, .body = "<html><body>unavailable</body>", .content_type = "text/html"},
       false,
       nullptr},
      {"dropped connection",
       {.body = testbed::FeatureResponse(
            FeatureEntry(kUpdate, "ENABLED", UpdateData("5.3.0", R"j({"osx10":"[-)"})j"))),
        .faults = {.drop_after = 0}},
       false,
       "Could not get FeaturesData data since it is empty"},
  };
  for (const auto& c : cases) {
    testbed::AddFeatureServiceRoute(server_, c.reply);
    Fresh();
    EXPECT_EQ(features_->fetchFeatures(), c.result) << c.name;
    ExpectStartValues(c.name);
    const Texts warnings = LogCapture::messagesAt(nelvo::kLogWarn);
    // The whole list is compared, so a null warning means there must be none at this level.
    EXPECT_EQ(warnings, c.warning ? Texts{c.warning} : Texts{}) << c.name;
  }

  // Started just to obtain a port, then stopped so that nothing answers there. The address has to
  // be taken while the server is still running.
  testbed::TestServer closed;
  closed.Start();
  context_.config.setValue("featureServiceUrl", closed.url(testbed::kFeatureServicePath));
  closed.Stop();
  Fresh();
  EXPECT_FALSE(features_->fetchFeatures());
  ExpectStartValues("unreachable");
  EXPECT_TRUE(LogCapture::contains("Could not get FeaturesData data since it is empty"));
}

}  // namespace
