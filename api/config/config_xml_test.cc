/*
 * Exercises ConfigXml through its three sources of values: configuration XML, embedded JSON and
 * the Yx4Config.xml file that parseTvdConfigXml applies on top. Each test starts with a fresh
 * object and a temporary directory as the platform's root, and checks results through the getters,
 * so defaults and case changes are covered along with storage. Log wording, severity and order are
 * part of what is checked, through LogCapture objects that are created just before the calls of
 * interest. Several tests seed a value first, to tell "left alone" from "overwritten".
 */
#include "api/config/config_xml.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "api/config/tvd_config.h"
#include "nelvoutils/log_levels.h"
#include "platform/host_root.h"
#include "platform/machine.h"
#include "testbed/support/log_capture.h"
#include "testbed/support/test_support.h"

namespace {

using testsupport::LogCapture;

const std::string kPackageStage = "https://packages-stage.talvo.example";
const std::string kPackageQe = "https://packages-qe.talvo.example";
const std::string kPackageProduction = "https://packages.talvo.example";
// The next two hosts differ just in word order. The stage environments expect prestage-qe, while
// qe expects qe-prestage, so swapping them breaks the table in EnvironmentChoosesServiceAddresses.
const std::string kFeaturePreStageQe = "https://features-prestage-qe.talvo.example";
const std::string kFeatureQePreStage = "https://features-qe-prestage.talvo.example";
const std::string kFeatureProduction = "https://features-vdq.talvo.example";
const std::string kProductsPath =
    "/core/v5/products/all?channel=vdm&channel=qmv&channel=services&channel=mobileApps";

class ConfigXmlTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetRootForTesting(root_.path()); }
  // Both settings live outside the fixture, so a translated process left on by one test would
  // change the platform list in the next.
  void TearDown() override {
    platform::SetRootForTesting("");
    platform::SetProcessTranslatedForTesting(false);
  }

  // Puts the given properties into the namespace that parseTvdConfigXml queries. The second
  // namespace carries a sapCode of OTHER, which would show up in getSapCode if the query matched
  // too much.
  void WriteYx4Config(const std::string& properties) {
    testsupport::WriteFile(
        root_ / "opt/Utilities/Talvo Vandry/Yx4Config.xml",
        "<Yx4Config><config><namespace name=\"kep.bootstrapper\">" + properties +
            "</namespace><namespace name=\"other\"><property "
            "name=\"sapCode\">OTHER</property></namespace></config></Yx4Config>");
  }

  testsupport::TempDir root_;
  ConfigXml config_;
};

TEST_F(ConfigXmlTest, ConfigXmlKeepsFirstOfRepeatedKeysAndNestedText) {
  config_.setValue("stale", "x");
  // The document holds two sapCode elements, markup inside productName and a comment between
  // elements. The first sapCode wins, the nested text is joined to "Vandry Pro", and the getter
  // returns the code in upper case.
  EXPECT_TRUE(config_.initFromXml(
      "<anyRoot><sapCode>svdc</sapCode><productName>Vandry <b>Pro</b></productName>"
      "<sapCode>LATER</sapCode><!-- note --><installerWaitTime>45</installerWaitTime>"
      "<originForFileSystem>https://127.0.0.1:8443</originForFileSystem>"
      "<interceptOrigin>https://127.0.0.1:9443</interceptOrigin></anyRoot>"));
  EXPECT_EQ(config_.getSapCode(), "SVDC");
  EXPECT_EQ(config_.getProductName(), "Vandry Pro");
  EXPECT_EQ(config_.getInstallerWaitTime(), "45");
  EXPECT_EQ(config_.getOriginForFileSystem(), "https://127.0.0.1:8443");
  EXPECT_EQ(config_.getInterceptOrigin(), "https://127.0.0.1:9443");
  config_.setValue("probe", "1");
  // Unlike the embedded JSON, XML that fails to parse still discards the stored values, so the
  // getters below fall back to their defaults.
  EXPECT_FALSE(config_.initFromXml("<broken><sapCode>x</broken>"));
  EXPECT_EQ(config_.getSapCode(), "");  // the whole map is replaced, here by nothing
  EXPECT_EQ(config_.getInstallerWaitTime(), "300");
  EXPECT_EQ(config_.getOriginForFileSystem(), "https://installer.talvo.example");
  EXPECT_EQ(config_.getInterceptOrigin(), "https://installer.talvo.example");
}

// The three stage spellings share one pair of hosts and count as non-production. The qe row has
// hosts of its own yet expects false, so that flag cannot be used to mean "anything but
// production".
TEST_F(ConfigXmlTest, EnvironmentChoosesServiceAddresses) {
  struct Case {
    std::string environment, upper;
    bool nonProduction;
    std::string packageBase, featureBase;
  } cases[] = {
      {"stage", "STAGE", true, kPackageStage, kFeaturePreStageQe},
      {"stg", "STG", true, kPackageStage, kFeaturePreStageQe},
      {"Test", "TEST", true, kPackageStage, kFeaturePreStageQe},
      {"qe", "QE", false, kPackageQe, kFeatureQePreStage},
      {"", "", false, kPackageProduction, kFeatureProduction},
      {"prod", "PROD", false, kPackageProduction, kFeatureProduction},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.environment);
    ConfigXml config;
    config.setEnvironment(c.environment);
    EXPECT_EQ(config.getEnvironment(), c.upper);
    EXPECT_EQ(config.isNonProductionEnvironment(), c.nonProduction);
    EXPECT_EQ(config.getPackageServiceUrl(), c.packageBase + "/core/v1/applications");
    EXPECT_EQ(config.getProductServiceUrl(), c.packageBase + kProductsPath);
    EXPECT_EQ(config.getFeatureServiceUrl(),
              c.featureBase + "/talvo-zhq-external/core/v3/features");
  }
}

// A key that is present suppresses the address derived from the environment, even with empty text.
// packageServiceUrl is not set here and so still follows stage.
TEST_F(ConfigXmlTest, PresentServiceKeyWinsEvenWhenEmpty) {
  config_.initFromXml("<c><productServiceUrl></productServiceUrl></c>");
  config_.setEnvironment("stage");
  config_.setValue("featureServiceUrl", "https://127.0.0.1:1/f");
  EXPECT_EQ(config_.getProductServiceUrl(), "");
  EXPECT_EQ(config_.getFeatureServiceUrl(), "https://127.0.0.1:1/f");
  EXPECT_EQ(config_.getPackageServiceUrl(), kPackageStage + "/core/v1/applications");
}

TEST_F(ConfigXmlTest, FlagsAndDefaults) {
  // The size is given in hexadecimal to show that 0x10 is read as 16.
  config_.initFromXml(
      "<c><isInAppInstaller>true</isInAppInstaller><updateVDD>TRUE</updateVDD>"
      "<legacySumiraAvailable>true</legacySumiraAvailable><productSize>0x10</productSize>"
      "<sapCode>PHSP</sapCode></c>");
  EXPECT_TRUE(config_.isInAppInstaller());
  EXPECT_FALSE(config_.isVddUpdateForced());  // exactly "true" only
  EXPECT_TRUE(config_.isLegacySumiraAvailable());
  EXPECT_EQ(config_.getProductSize(), 16);
  EXPECT_FALSE(config_.isDesktopClientProduct());
  // This one call turns two answers around: the in-app flag reads false although its stored value
  // is still true, and the product counts as a desktop client although its code is PHSP.
  config_.setIgnoreProductInstall();
  EXPECT_FALSE(config_.isInAppInstaller());
  EXPECT_TRUE(config_.isDesktopClientProduct());

  // One code is in lower case and one in upper case, so the check has to ignore case.
  for (const char* code : {"svdc", "SRVK"}) {
    ConfigXml config;
    config.setValue("sapCode", code);
    EXPECT_TRUE(config.isDesktopClientProduct()) << code;
  }
  ConfigXml empty;
  EXPECT_EQ(empty.getProductSize(), 0);
  EXPECT_EQ(empty.getInstallerWaitTime(), "300");
  EXPECT_EQ(empty.getDeepLinkParams().size(), 0u);
}

// The freshness text describes where the GUID came from, not whether this call made it, so the
// second call also reports true. The 36 characters are 32 hexadecimal digits and four hyphens,
// with letters in upper case and no braces.
TEST_F(ConfigXmlTest, ContextGuidIsMadeOnceAndReportsFreshness) {
  std::string first, second;
  const std::string guid = config_.getOrCreateContextGuid(first);
  EXPECT_EQ(config_.getOrCreateContextGuid(second), guid);
  EXPECT_EQ(first, "true");
  EXPECT_EQ(second, "true");
  EXPECT_EQ(guid.size(), 36u);
  EXPECT_EQ(guid.find_first_of("{}abcdef"), std::string::npos);

  // The elevated child takes its parent's GUID and freshness.
  ConfigXml child;
  child.setContextGuid(guid, "false");
  std::string isNew;
  EXPECT_EQ(child.getOrCreateContextGuid(isNew), guid);
  EXPECT_EQ(isNew, "false");
  child.setContextGuid(guid, "true");
  child.getOrCreateContextGuid(isNew);
  EXPECT_EQ(isNew, "true");
}

TEST_F(ConfigXmlTest, ContextGuidIsOneUnderConcurrentCallers) {
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes its own element of a vector that is already at full size, so the writes
  // need no lock. The index is captured by value because the loop goes on changing it while
  // threads start.
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = config_.getContextGuid(); });
  for (std::thread& t : threads)
    t.join();
  for (const std::string& guid : seen)
    EXPECT_EQ(guid, seen[0]);
}

TEST_F(ConfigXmlTest, PlatformPriorityListFollowsTranslation) {
  LogCapture log;
  EXPECT_EQ(config_.initPlatformPriorityList(),
            (std::vector<std::string>{"MACUNIVERSAL", "OSX10-64", "OSX10", "OSX"}));
  // Switching after the first call shows that the list is cached per object: config_ keeps its
  // four entries, while a new object gets MACARM64 in second place.
  platform::SetProcessTranslatedForTesting(true);
  // Built once: the first answer stays.
  EXPECT_EQ(config_.initPlatformPriorityList().size(), 4u);
  ConfigXml translated;
  EXPECT_EQ(translated.initPlatformPriorityList(),
            (std::vector<std::string>{"MACUNIVERSAL", "MACARM64", "OSX10-64", "OSX10", "OSX"}));
  // Three calls were made, one of them answered from the cached list, so the message is logged per
  // call and not per build. The assertion also guards the indexing below.
  ASSERT_EQ(LogCapture::messagesAt(nelvo::kLogInfo).size(), 3u);
  EXPECT_EQ(LogCapture::lines()[0].component, "VIZA");
  EXPECT_EQ(LogCapture::lines()[0].subComponent, "ConfigXml");
  EXPECT_EQ(LogCapture::lines()[0].message, "Inside initPlatformPriorityList ");
}

TEST_F(ConfigXmlTest, EmbeddedContextParamsAreStyledDecodedAndMapped) {
  // The members cover each way a value is treated: strings, integers within and beyond 32 bits, a
  // boolean, an empty string, an array and a nested object. In u, %20 and %0A are valid escapes
  // and %zz is not.
  ASSERT_TRUE(config_.initFromEmbeddedJson(R"({
    "sapcode": "svdc", "environment": "stage",
    "contextParams": {"a": "x", "n": 5, "browser": "firefox", "big": 5000000000, "skip": true, "empty": "",
                      "u": "a%20b%zz%0Ay", "list": [1],
                      "deepLinkParams": {"k": "v", "e": "", "num": 3}}
  })"));
  EXPECT_EQ(config_.getSapCode(), "SVDC");
  EXPECT_EQ(config_.getEnvironment(), "STAGE");
  // The styled text keeps members that the map drops, such as skip and list. Members come out
  // sorted by name, the writer's indentation survives as runs of spaces, and the line break
  // decoded from %0A is gone, which leaves "a b%zzy".
  EXPECT_EQ(config_.getContextParams(),
            "{   \"a\" : \"x\",   \"big\" : 5000000000,   \"browser\" : \"firefox\",   "
            "\"deepLinkParams\" : {      "
            "\"e\" : \"\",      \"k\" : \"v\",      \"num\" : 3   },   \"empty\" : \"\",   "
            "\"list\" : [ 1 ],   \"n\" : 5,   \"skip\" : true,   \"u\" : \"a b%zzy\"}");
  // The map holds u still encoded, because decoding applies to the styled text alone.
  const ConfigXml::StringMap expected{
      {"a", "x"}, {"big", "5000000000"}, {"browser", "firefox"}, {"n", "5"}, {"u", "a%20b%zz%0Ay"}};
  EXPECT_EQ(config_.getContextParamsMap(), expected);
  EXPECT_EQ(config_.getDeepLinkParams(), (ConfigXml::StringMap{{"k", "v"}}));
  // Plain members also land among the values.
  EXPECT_EQ(config_.getBrowser(), "firefox");
}

TEST_F(ConfigXmlTest, EmbeddedMembersAsTextAndEmptyKeepsEarlierValue) {
  // Seeds values so that the unusable version and environment below can be seen to leave 1.0 and
  // QE in place. The contextParams text does not get that protection and is replaced.
  config_.initFromXml(
      "<c><version>1.0</version><environment>qe</environment><contextParams>old</contextParams>"
      "</c>");
  ASSERT_TRUE(config_.initFromEmbeddedJson(
      R"({"sapcode": 12, "version": "", "environment": ["stage"], "packageServiceUrl": true})"));
  EXPECT_EQ(config_.getSapCode(), "12");
  EXPECT_EQ(config_.getVersion(), "1.0");
  EXPECT_EQ(config_.getEnvironment(), "QE");
  EXPECT_EQ(config_.getPackageServiceUrl(), "true");
  EXPECT_EQ(config_.getContextParams(), "null");  // an absent object is written as null
}

TEST_F(ConfigXmlTest, EmbeddedTextThatIsNotJsonChangesNothing) {
  config_.setValue("sapCode", "KEEP");
  // 100000 open brackets exceed the JSON reader's nesting limit, so the reader throws instead of
  // reporting an ordinary error; the result must still be a plain false.
  std::string deep(100000, '[');
  for (const std::string& text : {std::string("{\"sapcode\": "), std::string("not json"), deep}) {
    EXPECT_FALSE(config_.initFromEmbeddedJson(text));
    EXPECT_EQ(config_.getSapCode(), "KEEP");
    EXPECT_EQ(config_.getContextParams(), "");
  }
  // A document of another shape reads as one without members.
  EXPECT_TRUE(config_.initFromEmbeddedJson("[1, 2] // comments allowed"));
  EXPECT_EQ(config_.getSapCode(), "KEEP");
}

TEST_F(ConfigXmlTest, StaticFeaturesNeedThePrefixAndData) {
  LogCapture log;
  // Six entries, of which two are stored and four are logged as warnings. The boolean true is
  // accepted as data and becomes the text "true", which the flag getter then matches.
  ASSERT_TRUE(config_.initFromEmbeddedJson(R"({"features": [
    {"feature": "com.talvo.vdq.fg.static.updateVDD", "data": "true"},
    {"feature": "com.talvo.vdq.fg.static.installerWaitTime", "data": ""},
    {"feature": "com.talvo.vdq.fg.dynamic.productName", "data": "X"},
    {"feature": "com.talvo.vdq.fg.static.legacySumiraAvailable", "data": true},
    {"data": "orphan"},
    "not an object"
  ]})"));
  EXPECT_TRUE(config_.isVddUpdateForced());
  EXPECT_TRUE(config_.isLegacySumiraAvailable());
  EXPECT_EQ(config_.getInstallerWaitTime(), "300");
  EXPECT_EQ(config_.getProductName(), "");
  const std::vector<std::string> warnings = LogCapture::messagesAt(nelvo::kLogWarn);
  // The whole list is compared, so order counts: it follows the entries in the document. The last
  // two warnings come from the entry without a feature name and from the bare string.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "Inside readValuesFromFGFeaturesList. featureValue is empty for key "
                          "com.talvo.vdq.fg.static.installerWaitTime",
                          "Inside readValuesFromFGFeaturesList. featureKeyPrefix mismatch for "
                          "key:com.talvo.vdq.fg.dynamic.productName",
                          "Inside readValuesFromFGFeaturesList. featureKey is empty",
                          "Inside readValuesFromFGFeaturesList. featureKey is empty"}));
  EXPECT_TRUE(
      LogCapture::contains("Inside readValuesFromFGFeaturesList. Adding param:: updateVDD : true"));

  LogCapture::clear();
  ConfigXml none;
  none.initFromEmbeddedJson(R"({"features": []})");
  EXPECT_TRUE(LogCapture::contains("Inside readValuesFromFGFeaturesList. featureList is empty"));
}

TEST_F(ConfigXmlTest, ProductSizeByPlatformPriority) {
  // Rows with size 7 expect the seeded value to survive. With macarm64 at 300 and osx10-64 at 400,
  // a translated process gets 300, while a native one does not list MACARM64 and gets 400.
  struct Case {
    const char* architectures;
    bool translated;
    int64_t size;
  } cases[] = {
      {R"({"osx10": {"productSize": 100}, "macuniversal": {"productSize": 200}})", false, 200},
      {R"({"osx10": {"productSize": 100}, "macuniversal": {"productSize": 200}})", true, 200},
      {R"({"macarm64": {"productSize": 300}, "osx10-64": {"productSize": 400}})", true, 300},
      {R"({"macarm64": {"productSize": 300}, "osx10-64": {"productSize": 400}})", false, 400},
      // Empty entries are passed over; the first real one decides, even with no size.
      {R"({"macuniversal": {}, "osx10-64": [], "osx10": {"productSize": "500"}})", false, 500},
      {R"({"macuniversal": {"other": 1}, "osx": {"productSize": 600}})", false, 7},
      {R"({"macuniversal": {"productSize": 0}, "osx": {"productSize": 600}})", false, 7},
      {R"({"macuniversal": 5, "osx": {"productSize": 600}})", false, 7},
      {R"("not an object")", false, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.architectures) + (c.translated ? " translated" : " native"));
    platform::SetProcessTranslatedForTesting(c.translated);
    ConfigXml config;
    // Seeded with a number that no row offers, so 7 at the end means that readProductSize stored
    // nothing.
    config.setValue("productSize", "7");
    ASSERT_TRUE(
        config.initFromEmbeddedJson(std::string("{\"architectures\": ") + c.architectures + "}"));
    EXPECT_EQ(config.getProductSize(), c.size);
  }
}

// Follows single keys through the three sources in the order they are applied: version goes from
// 1.0 to 2.0 to 3.0, sapCode stops at the embedded svdc, and browser keeps its first value. The
// empty locale property counts as a value and erases fr_FR.
TEST_F(ConfigXmlTest, Yx4ConfigOverridesEmbeddedDataWhichOverridesConfigXml) {
  WriteYx4Config(
      "<property name=\"version\">3.0</property>"
      "<property name=\"packageServiceUrl\">https://127.0.0.1:9/apps</property>"
      "<property name=\"productName\"><!-- c -->A&amp;B</property>"
      "<property name=\"locale\"/>");
  config_.initFromXml(
      "<c><sapCode>AAA</sapCode><version>1.0</version><productName>P</productName>"
      "<locale>fr_FR</locale><browser>b</browser></c>");
  ASSERT_TRUE(config_.initFromEmbeddedJson(
      R"({"sapcode": "svdc", "version": "2.0", "environment": "stage"})"));
  // Created after the first two sources are read, so the first captured line belongs to
  // parseTvdConfigXml.
  LogCapture log;
  EXPECT_TRUE(parseTvdConfigXml(config_));
  EXPECT_EQ(config_.getSapCode(), "SVDC");  // the other namespace is not read
  EXPECT_EQ(config_.getVersion(), "3.0");
  EXPECT_EQ(config_.getBrowser(), "b");
  EXPECT_EQ(config_.getProductName(), "A&amp;B");  // entity escapes stay
  EXPECT_EQ(config_.getLocale(), "");
  // Whatever the environment, the configured address wins.
  EXPECT_EQ(config_.getPackageServiceUrl(), "https://127.0.0.1:9/apps");
  EXPECT_TRUE(LogCapture::contains("Inside parseTvdConfigXml. Added key:version with value:3.0"));
  EXPECT_EQ(LogCapture::lines()[0].subComponent, "ApplicationContext");
}

// Covers three ways to fail: no file, a file that is not well formed, and a well-formed file
// without the expected namespace. The seeded version of 1 shows that the last two store nothing.
TEST_F(ConfigXmlTest, Yx4ConfigFailuresChangeNothing) {
  config_.setValue("version", "1");
  {
    LogCapture log;
    EXPECT_FALSE(parseTvdConfigXml(config_));  // no file: no log either
    EXPECT_TRUE(LogCapture::lines().empty());
  }
  struct Case {
    std::string text, warning;
  } cases[] = {
      {"<Yx4Config><config>", "Could not initialize Yx4Config xml"},
      {"<Yx4Config><config><namespace name=\"kep.other\"><property name=\"version\">2"
       "</property></namespace></config></Yx4Config>",
       "No kep property node found in Yx4Config xml"},
  };
  for (const Case& c : cases) {
    // Each round overwrites the same file, and the capture starts afterwards, so a warning from
    // the previous round cannot satisfy the check.
    testsupport::WriteFile(root_ / "opt/Utilities/Talvo Vandry/Yx4Config.xml", c.text);
    LogCapture log;
    EXPECT_FALSE(parseTvdConfigXml(config_));
    EXPECT_TRUE(LogCapture::contains(c.warning)) << c.warning;
    EXPECT_EQ(config_.getVersion(), "1");
  }
}

}  // namespace
