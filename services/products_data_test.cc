// The product catalogue against the testbed's catalogue route on 127.0.0.1,
// over the recording context of the core's interface.
#include "services/products_data.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/testing/fake_application_context.h"
#include "nelvoutils/log_levels.h"
#include "platform/machine.h"
#include "platform/timing.h"
#include "testbed/server/test_server.h"
#include "testbed/services/catalogue_service.h"
#include "testbed/support/log_capture.h"
#include "testbed/support/net_test_support.h"

namespace {

using Strings = std::vector<std::string>;
using Entries = std::vector<std::pair<std::string, std::string>>;
using testsupport::LogCapture;

// Describes one `platform` element. The defaults give a build in en_US alone, without system
// ranges or a bundle identifier, so a test spells out just what it is about.
struct PlatformNode {
  std::string id;
  Entries entries{};
  Strings locales{"en_US"};
  Strings ranges{};
  std::string bundleId{};
};

// The custom entries here become those of the `product` element itself, apart from the ones each
// platform carries.
struct ProductNode {
  std::string version;
  std::vector<PlatformNode> platforms{};
  Entries entries{};
};

// Keys and values are pasted in without XML escaping, so they must not hold markup characters such
// as `<` or `&`.
std::string CustomData(const Entries& entries) {
  std::string xml = "<custom-data>";
  for (const auto& [key, value] : entries)
    xml += "<custom-entry key=\"" + key + "\"><value>" + value + "</value></custom-entry>";
  return xml + "</custom-data>";
}

// A catalogue of one channel holding the products (in the given order).
std::string Catalogue(const std::vector<ProductNode>& products) {
  std::string xml = "<channels><channel name=\"vdm\"><products>";
  for (const ProductNode& product : products) {
    // Every product gets the same id, so the version alone tells them apart. It stands between
    // double quotes, which is why a version holding an apostrophe still gives well-formed XML.
    xml += "<product id=\"VDQC\" version=\"" + product.version + "\">" +
           CustomData(product.entries) + "<platforms>";
    for (const PlatformNode& platform : product.platforms) {
      xml += "<platform id=\"" + platform.id + "\">" + CustomData(platform.entries) +
             "<systemCompatibility><operatingSystem>";
      for (const std::string& range : platform.ranges)
        xml += "<range>" + range + "</range>";
      // An empty identifier leaves the whole attribute out, so the default platform has no
      // `bundleId` at all instead of an empty one.
      xml += "</operatingSystem></systemCompatibility><languageSet" +
             (platform.bundleId.empty() ? "" : " bundleId=\"" + platform.bundleId + "\"") +
             "><locales>";
      for (const std::string& locale : platform.locales)
        xml += "<locale name=\"" + locale + "\"/>";
      xml += "</locales></languageSet></platform>";
    }
    xml += "</platforms></product>";
  }
  return xml + "</products></channel></channels>";
}

// Builds a product for the platform that a run without translation asks for first, with the
// defaults for all the rest.
ProductNode Native(const std::string& version, Entries platformEntries = {}) {
  return {version, {{"osx10-64", std::move(platformEntries)}}};
}

// Each test runs its own server and a fresh client. A test calls `Load` for a catalogue that must
// arrive, or `Serve` alone to control the fetch itself. Both come before any question about
// versions, since those wait for a fetch to end.
class ProductsDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A proxy taken from the environment could otherwise stand between the client and the local
    // server.
    testsupport::ClearProxyEnvironment();
    // The flag belongs to the process, not to this fixture, so it is reset both here and in
    // `TearDown`; a translated test would otherwise change the platforms of the next one.
    platform::SetProcessTranslatedForTesting(false);
    context_.config.setValue("productServiceUrl", Base());
  }
  void TearDown() override {
    // The client goes first: its destructor waits for a running background fetch, and that fetch
    // can still be answered while the server is up.
    products_.reset();
    server_.Stop();
    platform::SetProcessTranslatedForTesting(false);
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_) + Path(); }
  static std::string Path() { return std::string(testbed::kCataloguePath) + "?channel=vdm"; }

  // Serves the catalogue (for every product code) and loads it.
  void Load(const std::vector<ProductNode>& products, testbed::CatalogueConfig config = {}) {
    config.replies[""] = Catalogue(products);
    Serve(std::move(config));
    // A fatal assertion returns from `Load` alone; the calling test goes on to its own checks even
    // when loading failed.
    ASSERT_TRUE(products_->fetchProductsData("VDQC", false));
    ASSERT_EQ(products_->fetchState.load(), 0);
  }
  void Serve(testbed::CatalogueConfig config) {
    testbed::AddCatalogueRoute(server_, std::move(config));
    server_.Start();
    // The port is known once the server has started, so the URL stored by `SetUp`, built with port
    // 0, is replaced here.
    port_ = server_.port();
    context_.config.setValue("productServiceUrl", Base());
  }

  coretest::FakeApplicationContext context_;
  testbed::TestServer server_;
  int port_ = 0;
  std::unique_ptr<ProductsData> products_ = std::make_unique<ProductsData>();
};

TEST_F(ProductsDataTest, TheRequestNamesThePlatformsAndTheProductUnescapedWithItsTwoHeaders) {
  // The product code holds a comma, which would show up as `%2C` in the URL if the client escaped
  // it.
  Serve({.replies = {{"VDQC,X", Catalogue({Native("1.0")})}}});
  const std::string fixed = "&_type=xml&productType=Desktop&payload=true";
  // No fetch has supplied a product code yet, so the URL has no `sapCode` parameter; after the
  // fetch below the same call appends it.
  EXPECT_EQ(products_->getProductsDataUrl(), Base() + "&platform=osx10-64,osx10" + fixed);
  ASSERT_TRUE(products_->fetchProductsData("VDQC,X", false));
  EXPECT_EQ(products_->getProductsDataUrl(),
            Base() + "&platform=osx10-64,osx10" + fixed + "&sapCode=VDQC,X");
  // A translated run puts the two ARM-capable platforms in front of the native list and adds the
  // filter parameter; the stored product code stays.
  platform::SetProcessTranslatedForTesting(true);
  EXPECT_EQ(products_->getProductsDataUrl(),
            Base() + "&platform=macarm64,macuniversal,osx10-64,osx10&filterTranslatedApps=true" +
                fixed + "&sapCode=VDQC,X");

  // Building the URL three times sent nothing: the server saw the one fetch, with the native
  // platform list in force at that time.
  const std::vector<testbed::RecordedRequest> requests =
      server_.RequestsTo(testbed::kCataloguePath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].query, "channel=vdm&platform=osx10-64,osx10" + fixed + "&sapCode=VDQC,X");
  EXPECT_EQ(requests[0].header("x-talvo-app-id"), "VandryInstaller");
  EXPECT_EQ(requests[0].header("Accept"), "application/xml");
  EXPECT_EQ(testsupport::HeaderNames(requests[0]).count("x-talvo-app-id"), 1u);
}

TEST_F(ProductsDataTest, VersionsAreListedNewestFirst) {
  // The order served is neither ascending nor descending. Comparing as text would put "9.0" before
  // "10.0", so the expected list needs a comparison by number, in which "10.0.1" also beats the
  // shorter "10.0".
  Load({Native("9.0"), Native("10.0"), Native("10.0.1"), Native("2.5")});
  EXPECT_EQ(products_->getProductVersions(), (Strings{"10.0.1", "10.0", "9.0", "2.5"}));
  EXPECT_TRUE(products_->hasProductVersions());
  EXPECT_EQ(products_->getLatestVersion(), "10.0.1");
}

// The priority list chooses between platforms; an id matches in any case.
TEST_F(ProductsDataTest, ANativeRunTakesItsPlatformWhateverTheIdsCase) {
  // The acceptable but less preferred osx10 stands first, so taking the first match in document
  // order would give the wrong entry. The platform macarm64 is not in a native run's list.
  Load({{"5.0",
         {{"osx10", {{"which", "osx10"}}},
          {"macarm64", {{"which", "macarm64"}}},
          {"osx10-64", {{"which", "osx10-64"}}}}}});
  EXPECT_EQ(products_->getPlatformCustomEntry("which", "5.0"), "osx10-64");
  // An empty version stands for the latest applicable one, here 5.0, so this must arrive at the
  // same node as the call above.
  NelvoUtils::XMLNodeHandle node = nullptr;
  EXPECT_TRUE(products_->getApplicablePlatformNode("", node));
  EXPECT_EQ(products_->getValueForKeyFromPlatformNode("/platform/@id", node), "osx10-64");
}

TEST_F(ProductsDataTest, ATranslatedRunPrefersItsOwnPlatform) {
  platform::SetProcessTranslatedForTesting(true);
  // Both platforms suit a translated run, and osx10 comes first in the document; macarm64 wins
  // because it is earlier in the priority list.
  Load({{"5.0", {{"osx10", {{"which", "osx10"}}}, {"macarm64", {{"which", "macarm64"}}}}}});
  EXPECT_EQ(products_->getPlatformCustomEntry("which", "5.0"), "macarm64");
}

// The two spellings "True" and "TRUE" show that the value is compared without regard to case. The
// log line belongs to the platform-level check alone, which is why 3.0 is disabled without a
// message.
TEST_F(ProductsDataTest, VersionsAreDisabledAtProductOrPlatformLevel) {
  LogCapture log;
  ProductNode productLevel = Native("3.0");
  productLevel.entries = {{"isVersionDisabled", "True"}};
  Load({productLevel, Native("2.0", {{"isVersionDisabled", "TRUE"}}), Native("1.0")});
  EXPECT_TRUE(products_->isVersionDisabled("3.0"));
  EXPECT_FALSE(log.contains("Product Version 3.0 Disabled. So skipping this version."));
  EXPECT_TRUE(products_->isVersionDisabled("2.0"));
  EXPECT_TRUE(log.contains("Product Version 2.0 Disabled. So skipping this version."));
  EXPECT_FALSE(products_->isVersionDisabled("1.0"));
  // The latest version is found by walking down from 3.0 past both disabled versions.
  EXPECT_EQ(products_->getLatestVersion(), "1.0");
}

TEST_F(ProductsDataTest, AFrenchRunNeedsAFrenchOrMultiLanguageBuild) {
  ProductNode french = Native("3.0");
  french.platforms[0].locales = {"fr_FR"};
  ProductNode multi = Native("2.0");
  multi.platforms[0].locales = {"de_DE", "mul"};
  Load({french, multi, Native("1.0")});
  // Both passes ask the same object, so the answer for 1.0 must follow the locale of the moment:
  // false under fr_FR, then true under de_DE. The entry "mul" is enough for 2.0 although a German
  // locale stands before it.
  for (const char* locale : {"fr_FR", "de_DE"}) {
    SCOPED_TRACE(locale);
    context_.locale = locale;
    const bool french_run = context_.locale == "fr_FR";
    EXPECT_TRUE(products_->isVersionApplicable("3.0"));
    EXPECT_TRUE(products_->isVersionApplicable("2.0"));
    EXPECT_EQ(products_->isVersionApplicable("1.0"), !french_run);
  }
}

TEST_F(ProductsDataTest, WithoutAnApplicableVersionTheLatestIsZeroAndThereIsNoRequirementsPage) {
  // The page is present in the catalogue, but linux is on no platform list of this machine. With
  // "0.0" as the latest version there is no product to read it from.
  ProductNode other{"4.0", {{"linux", {}}}, {{"systemRequirementURL", "https://x/req"}}};
  Load({other});
  EXPECT_EQ(products_->getLatestVersion(), "0.0");
  EXPECT_EQ(products_->getSystemRequirementURL(), "");
  std::string bundleId = "unchanged";
  EXPECT_FALSE(products_->getBundleId(bundleId));
  EXPECT_EQ(bundleId, "unchanged");
}

TEST_F(ProductsDataTest, AnEmptyReplyFailsTheFetchButCountsAsVersions) {
  Serve({.empty_body = true});
  EXPECT_FALSE(products_->fetchProductsData("VDQC", false));
  EXPECT_EQ(products_->fetchState.load(), 1);
  // Only a loaded catalogue without versions answers false here, so a failed fetch is not taken
  // for an empty product.
  EXPECT_TRUE(products_->hasProductVersions());
  EXPECT_TRUE(products_->getProductVersions().empty());
  // A failed fetch is tried again.
  EXPECT_TRUE(products_->fetchProductsData("", true));
  // The start above returned true although this fetch fails as well. Asking for the versions waits
  // for it to end, so the request count below is sure to include it.
  EXPECT_TRUE(products_->getProductVersions().empty());
  EXPECT_EQ(products_->fetchState.load(), 1);
  EXPECT_EQ(server_.RequestsTo(testbed::kCataloguePath).size(), 2u);
}

// Neither another product code nor the background mode gets past a loaded catalogue; both calls
// return true without a request.
TEST_F(ProductsDataTest, ALoadedCatalogueIsNeverFetchedAgain) {
  Load({Native("1.0")});
  EXPECT_TRUE(products_->fetchProductsData("OTHER", false));
  EXPECT_TRUE(products_->fetchProductsData("OTHER", true));
  EXPECT_EQ(server_.RequestsTo(testbed::kCataloguePath).size(), 1u);
}

TEST_F(ProductsDataTest, ACatalogueWithoutVersionsHasNone) {
  // This reply is well-formed and merely lists no products, so the fetch succeeds with state 0,
  // unlike the empty body tested above.
  Load({});
  EXPECT_FALSE(products_->hasProductVersions());
  EXPECT_EQ(products_->getLatestVersion(), "0.0");
}

// Puts the same value on a native and a translated platform, so whichever one is chosen carries it
// and the result depends on the spelling and the translated flag alone.
class TranslationModeTest : public ProductsDataTest {
 protected:
  bool TranslationMode(const std::string& value, bool translated) {
    // Set before loading, since both the requested platforms and the choice among those returned
    // depend on it.
    platform::SetProcessTranslatedForTesting(translated);
    Load({{"1.0",
           {{"osx10-64", {{"translationModeEnabled", value}}},
            {"macarm64", {{"translationModeEnabled", value}}}}}});
    return products_->isTranslationModeEnabled();
  }
};

// This entry must be exactly "true", whereas `isVersionDisabled` accepts any case.
TEST_F(TranslationModeTest, UpperCaseTrueLeavesItOff) {
  EXPECT_FALSE(TranslationMode("TRUE", true));
}
TEST_F(TranslationModeTest, TrueTurnsItOnWhenTranslated) {
  EXPECT_TRUE(TranslationMode("true", true));
}
TEST_F(TranslationModeTest, ANativeRunNeverRefusesTheTranslatedBuild) {
  EXPECT_FALSE(TranslationMode("true", false));
}

// A version holding a quote is a literal in the query, never part of it.
TEST_F(ProductsDataTest, AVersionWithAQuoteIsQueriedAsItsText) {
  LogCapture log;
  ProductNode quoted{"1.0'5",
                     {{"osx10-64", {}, {"en_US"}, {"10.15.0-"}}},
                     {{"systemRequirementURL", "https://x/quoted"}}};
  Load({quoted, Native("0.9")});
  EXPECT_EQ(products_->getLatestVersion(), "1.0'5");
  EXPECT_EQ(products_->getSystemRequirementURL(), "https://x/quoted");
  Strings ranges;
  EXPECT_TRUE(products_->getOSRangeList("1.0'5", ranges));
  EXPECT_EQ(ranges, Strings{"10.15.0-"});
  // Pasted between quotes, this text would make the predicate true for every product and return
  // the page of 1.0'5. As a literal it names a version that does not exist, so the result is
  // empty.
  EXPECT_EQ(products_->getCustomEntryValue("systemRequirementURL", "0.9' or '1'='1", false), "");
  for (const std::string& line : log.messagesAt(nelvo::kLogError))
    ADD_FAILURE() << line;
}

TEST_F(ProductsDataTest, CustomEntriesRangesAndTheBundleIdOfTheLatestVersion) {
  // The key "where" has a different value at each level, so the value returned tells which node
  // was read. The linux platform comes first to catch a lookup that takes the first platform
  // instead of the applicable one.
  ProductNode latest{"2.0",
                     {{"linux", {{"where", "linux"}}},
                      {"osx10-64",
                       {{"where", "platform"}},
                       {"en_US"},
                       {"10.15.0-11.0.0", "12.0.0-"},
                       "com.talvo.vdqc"}},
                     {{"where", "product"}, {"compatibilityCheckScript", "return 1;"}}};
  ProductNode older = Native("1.0");
  older.platforms[0].bundleId = "com.talvo.old";
  Load({older, latest});
  EXPECT_EQ(products_->getCustomEntryValue("where", "", false), "product");
  EXPECT_EQ(products_->getCustomEntryValue("where", "", true), "platform");
  // A named version without the entry gives an empty value; there is no fallback to the latest
  // version.
  EXPECT_EQ(products_->getCustomEntryValue("where", "1.0", false), "");
  EXPECT_EQ(products_->getCompatibilityCheckScript("2.0"), "return 1;");
  // The existing element shows that the range is appended, and the second range of the platform,
  // "12.0.0-", is left out.
  Strings ranges{"kept"};
  EXPECT_TRUE(products_->getOSRangeList("2.0", ranges));
  EXPECT_EQ(ranges, (Strings{"kept", "10.15.0-11.0.0"}));
  EXPECT_FALSE(products_->getOSRangeList("1.0", ranges));
  std::string bundleId;
  EXPECT_TRUE(products_->getBundleId(bundleId));
  EXPECT_EQ(bundleId, "com.talvo.vdqc");
}

// Two threads wait for one slow fetch and both go on once it ends; then the
// main and the workflow threads ask at once.
TEST_F(ProductsDataTest, EveryWaiterIsReleasedByOneSlowFetch) {
  platform::Timing::SetScaleForTesting(0.1);
  ProductNode product = Native("3.0");
  product.entries = {{"systemRequirementURL", "https://x/req"}};
  // Holding back the headers keeps the fetch running while both threads come to wait for it.
  Serve({.replies = {{"", Catalogue({product, Native("2.0")})}},
         .faults = {.delay_headers = platform::Timing::Nominal(3000)}});
  ASSERT_TRUE(products_->fetchProductsData("VDQC", true));
  std::string seenByOther;
  std::thread other([&] { seenByOther = products_->getSystemRequirementURL(); });
  EXPECT_TRUE(products_->hasProductVersions());
  // Joined before `seenByOther` is read, as the other thread writes it.
  other.join();
  EXPECT_EQ(products_->fetchState.load(), 0);
  EXPECT_EQ(seenByOther, "https://x/req");

  std::string latest;
  std::string url;
  // Each thread writes a string of its own, so all they share is the client, with its caches and
  // its document.
  std::thread workflow([&] {
    for (int i = 0; i < 50; ++i)
      latest = products_->getLatestVersion();
  });
  for (int i = 0; i < 50; ++i)
    url = products_->getSystemRequirementURL();
  workflow.join();
  EXPECT_EQ(latest, "3.0");
  EXPECT_EQ(url, "https://x/req");
  EXPECT_EQ(server_.RequestsTo(testbed::kCataloguePath).size(), 1u);
}

}  // namespace
