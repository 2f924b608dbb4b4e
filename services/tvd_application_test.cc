// The application description's readers, on documents written here and on
// one fetched from the testbed's package service.
#include "services/tvd_application.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/application_context.h"
#include "api/testing/fake_application_context.h"
#include "nelvoutils/log_levels.h"
#include "platform/machine.h"
#include "platform/net/tls_settings.h"
#include "platform/os_version.h"
#include "services/asset_downloader.h"
#include "services/features_data.h"
#include "testbed/server/test_certificates.h"
#include "testbed/server/test_server.h"
#include "testbed/services/package_services.h"
#include "testbed/support/log_capture.h"
#include "testbed/support/net_test_support.h"
#include "testbed/support/test_support.h"

namespace {

using testsupport::LogCapture;

constexpr char kSecure[] = "https://secure.example";

// An empty size leaves the assetSize element out altogether rather than writing an empty one; the
// missing-size case depends on that.
std::string Package(const std::string& size, const std::string& more = "") {
  return "<package>" + (size.empty() ? "" : "<assetSize>" + size + "</assetSize>") + more +
         "</package>";
}
// Wraps the packages in a single set. Several Package results can be concatenated into one
// argument.
std::string Sets(const std::string& packages) {
  return "<packageSets><packageSet><packages>" + packages +
         "</packages></packageSet></packageSets>";
}
// Holds two packages on purpose. The tests expect the version and manifest of the first, while the
// second carries different values that must not show up in the results. Its size of 7 still
// counts, so this node adds 107 by default.
std::string Ruvid(const std::string& manifest = "/a/b.xml", const std::string& size = "100") {
  return "<application><name>RUVID</name>" +
         Sets(Package(size,
                      "<version>1.2.3.4</version><manifestUrl>" + manifest + "</manifestUrl>") +
              Package("7", "<version>9.9</version><manifestUrl>/second.xml</manifestUrl>")) +
         "</application>";
}
// The default platform is the one requested while the process is not translated. The size of 1000
// keeps this node's share easy to tell apart in a total: 107 + 1000 = 1107.
std::string Vandry(const std::string& platform = "osx10", const std::string& size = "1000") {
  return "<application><name>Vandry</name><version>5.4.0</version><platform>" + platform +
         "</platform>" + Sets(Package(size)) + "</application>";
}
// An empty manifest leaves the manifestUrl element out, which is the case that switches log
// collection off. The package size of 10 is there either way.
std::string Duziv(const std::string& manifest) {
  return "<application><name>DUZIV</name>" +
         Sets(
             Package("10", manifest.empty() ? "" : "<manifestUrl>" + manifest + "</manifestUrl>")) +
         "</application>";
}
// A node whose name the reader has no use for. It still counts towards the number of applications
// and the total size, and a caller can pass a package that lacks its size.
std::string Other(const std::string& package = Package("1")) {
  return "<application><name>Other</name>" + Sets(package) + "</application>";
}
// The download location is a sibling of the application nodes and comes before them, so it must
// not be counted as an application.
std::string Document(const std::string& applications, bool cdn = true) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><applications>") +
         (cdn ? std::string("<cdn><secure>") + kSecure + "</secure><x>1</x></cdn>" : "") +
         applications + "</applications>";
}

// Gives each test its own folder, call record, context, application and log capture. record_ has
// to stay declared before context_, because members are initialised in declaration order and
// context_ is built from it.
class TvdApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The translated flag belongs to the process, not to the fixture. It is reset before and after
    // each test so that one test's setting cannot change the platform another one requests.
    platform::SetProcessTranslatedForTesting(false);
    context_.featuresData = std::make_unique<FeaturesData>();
  }
  void TearDown() override { platform::SetProcessTranslatedForTesting(false); }

  // Writes over the same file and parses into the same application_ each time. Fields that a
  // document does not supply therefore keep the values of an earlier call, unless the test assigns
  // a new TvdApplication first.
  int32_t Parse(const std::string& document) {
    const std::string path = dir_ / "applications.xml";
    testsupport::WriteFile(path, document);
    return application_.parseApplicationInfoXML(path);
  }
  // Narrows the record to the message gateway, so other recorded calls do not disturb an exact
  // comparison.
  std::vector<std::string> GatewayCalls() const {
    return record_->callsStartingWith("MessageGateway::");
  }

  testsupport::TempDir dir_;
  std::shared_ptr<coretest::CallRecord> record_ = std::make_shared<coretest::CallRecord>();
  coretest::FakeApplicationContext context_{record_};
  TvdApplication application_;
  LogCapture log_;
};

TEST_F(TvdApplicationTest, ReadsTheBootstrapperAndTheDesktopClient) {
  // The totals are sums over every package: 100 + 7 + 1000 = 1107, and 1108 with the ignored
  // node's 1. A size of "0x10" is read as 16. An absolute manifest URL is kept as it is, without
  // the download location in front.
  const struct {
    const char* name;
    std::string document;
    int32_t result;
    std::string manifest;
    int64_t total;
  } cases[] = {
      {"relative manifest", Document(Ruvid() + Vandry()), 0, std::string(kSecure) + "/a/b.xml",
       1107},
      {"absolute manifest", Document(Ruvid("https://cdn.example/m.xml") + Vandry()), 0,
       "https://cdn.example/m.xml", 1107},
      {"three nodes, one ignored", Document(Other() + Ruvid() + Vandry()), 0,
       std::string(kSecure) + "/a/b.xml", 1108},
      {"hexadecimal size", Document(Ruvid("/a/b.xml", "0x10") + Vandry()), 0,
       std::string(kSecure) + "/a/b.xml", 16 + 7 + 1000},
  };
  for (const auto& c : cases) {
    // Starts from empty fields, since values left by the previous case could otherwise satisfy
    // this one.
    application_ = TvdApplication();
    EXPECT_EQ(Parse(c.document), c.result) << c.name;
    EXPECT_EQ(application_.bootstrapperManifestUrl, c.manifest) << c.name;
    EXPECT_EQ(application_.bootstrapperVersion, "1.2.3.4") << c.name;
    EXPECT_EQ(application_.tvdVersion, "5.4.0") << c.name;
    EXPECT_EQ(application_.tvdPlatform, "osx10") << c.name;
    EXPECT_EQ(application_.totalAssetSize, c.total) << c.name;
  }
  EXPECT_TRUE(LogCapture::contains("Parsing of applications xml recieved from server successful"));
}

TEST_F(TvdApplicationTest, RefusesDocumentsThatDoNotDescribeBothPackages) {
  // The largest signed 64-bit value. It is valid as a single size, but adding any other package,
  // such as the same node's 7, goes past the limit.
  const std::string max = "9223372036854775807";
  // Each document passes the checks that come before the one it aims at. The missing size sits in
  // a third node, so the count is still accepted, and the nameless node has a size, so the sum
  // succeeds first. Without a Vandry node the received platform stays empty, and the platform
  // comparison reports that before the check for both nodes is reached.
  const struct {
    const char* name;
    std::string document;
    int32_t result;
    std::string message;
  } cases[] = {
      {"one node", Document(Vandry()), 2,
       "Inside parseApplicationInfoXML, Invalid number of application nodes in application info "
       "xml: 1"},
      {"four nodes", Document(Ruvid() + Vandry() + Other() + Other()), 2,
       "Inside parseApplicationInfoXML, Invalid number of application nodes in application info "
       "xml: 4"},
      {"no size in an ignored application", Document(Ruvid() + Vandry() + Other(Package(""))), 1,
       "Inside parseApplicationInfoXML, package size tag not found in application xml"},
      {"sum beyond 64 bits", Document(Ruvid("/a/b.xml", max) + Vandry()), 1,
       "Inside parseApplicationInfoXML, package sizes overflow in application xml"},
      {"no name", Document(Ruvid() + "<application>" + Sets(Package("1")) + "</application>"), 1,
       "Inside parseApplicationInfoXML, Application name tag not found in application xml"},
      {"not XML", "<applications><application>", 1,
       "Inside parseApplicationInfoXML, Invalid/corrupt application info xml recieved from "
       "server"},
      {"no Vandry node", Document(Ruvid() + Other()), 1,
       "The requestedTVDPlatform(osx10) is different from the receivedTVDPlatform(), showing "
       "error."},
      {"no RUVID node", Document(Other() + Vandry()), 1,
       "RUVID or Vandry application info not present"},
  };
  for (const auto& c : cases) {
    application_ = TvdApplication();
    // The comparison below is with the whole list of error messages, so those of the previous case
    // have to go first. It also shows that each failure logs exactly one error.
    LogCapture::clear();
    EXPECT_EQ(Parse(c.document), c.result) << c.name;
    EXPECT_EQ(LogCapture::messagesAt(nelvo::kLogError), std::vector<std::string>{c.message})
        << c.name;
  }
}

// A translated process asks for macarm64 instead of osx10, so the same node that other tests
// accept is refused here, and the macarm64 one is accepted.
TEST_F(TvdApplicationTest, ATranslatedProcessRefusesTheNativeDesktopClient) {
  platform::SetProcessTranslatedForTesting(true);
  EXPECT_EQ(Parse(Document(Ruvid() + Vandry("osx10"))), 1);
  EXPECT_TRUE(LogCapture::contains(
      "The requestedTVDPlatform(macarm64) is different from the receivedTVDPlatform(osx10), "
      "showing error."));
  EXPECT_EQ(Parse(Document(Ruvid() + Vandry("macarm64"))), 0);
}

TEST_F(TvdApplicationTest, TheLogCollectorIsReadOnlyWhileLogCollectionIsEnabled) {
  IFeaturesData& features = *context_.featuresData;
  EXPECT_EQ(Parse(Document(Ruvid() + Vandry() + Duziv("/lct/m.xml"))), 0);
  EXPECT_TRUE(GatewayCalls().empty());
  EXPECT_FALSE(features.enableLCT);
  // 100 + 7 + 1000 + 10 = 1117: sizes are summed whether or not the node itself is read.
  EXPECT_EQ(application_.totalAssetSize, 1117);  // its package counts all the same

  // The same document again with only the flag changed, so the gateway call can come from nothing
  // else.
  features.enableLCT = true;
  EXPECT_EQ(Parse(Document(Ruvid() + Vandry() + Duziv("/lct/m.xml"))), 0);
  EXPECT_EQ(GatewayCalls(), std::vector<std::string>{"MessageGateway::setLctManifestUrl(" +
                                                     std::string(kSecure) + "/lct/m.xml)"});
  EXPECT_TRUE(features.enableLCT);
  EXPECT_TRUE(LogCapture::contains(
      "Inside parseApplicationInfoXML, Lct ManifestUrl: " + std::string(kSecure) + "/lct/m.xml"));

  // The record accumulates, so the earlier call must be cleared before its absence can be checked.
  // A collector without a manifest does not fail the parse; it only turns the flag off.
  record_->clearCalls();
  EXPECT_EQ(Parse(Document(Ruvid() + Vandry() + Duziv(""))), 0);
  EXPECT_TRUE(GatewayCalls().empty());
  EXPECT_FALSE(features.enableLCT);
  EXPECT_TRUE(LogCapture::contains("Inside parseApplicationInfoXML, Lct ManifestUrl not present"));
}

// The desktop client's node gains the download-location element, moved from
// the document's top, and the configured manifest URL (an empty element
// without one).
TEST_F(TvdApplicationTest, TheDesktopClientNodeEndsWithTheDownloadLocationAndManifestUrl) {
  // The node is written as a document of its own, with a declaration and two-space indentation,
  // although the source has no white space between elements. The moved cdn element follows the
  // node's own children, and manifestUrl comes last.
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<application>\n"
      "  <name>Vandry</name>\n"
      "  <version>5.4.0</version>\n"
      "  <platform>osx10</platform>\n"
      "  <packageSets>\n"
      "    <packageSet>\n"
      "      <packages>\n"
      "        <package>\n"
      "          <assetSize>1000</assetSize>\n"
      "        </package>\n"
      "      </packages>\n"
      "    </packageSet>\n"
      "  </packageSets>\n"
      "  <cdn>\n"
      "    <secure>https://secure.example</secure>\n"
      "    <x>1</x>\n"
      "  </cdn>\n";
  EXPECT_EQ(Parse(Document(Ruvid() + Vandry())), 0);
  EXPECT_EQ(application_.tvdApplicationXml, head + "  <manifestUrl/>\n</application>\n");

  // The ampersand has to come out escaped as &amp;amp; in the element text. The nodes are also
  // swapped here, so the result must not depend on the bootstrapper coming first.
  context_.config.setValue("manifestUrl", "https://m.example/a&b.xml");
  EXPECT_EQ(Parse(Document(Vandry() + Ruvid())), 0);
  EXPECT_EQ(application_.tvdApplicationXml,
            head + "  <manifestUrl>https://m.example/a&amp;b.xml</manifestUrl>\n</application>\n");
}

// Two desktop-client nodes: the download location moves into the first only.
TEST_F(TvdApplicationTest, TheDownloadLocationMovesOnce) {
  // The second node's text replaces the first's, so the final XML is the one without the download
  // location. Both nodes add to the total: 1000 + 107 + 5 = 1112.
  EXPECT_EQ(Parse(Document(Vandry() + Ruvid() + Vandry("osx10", "5"))), 0);
  EXPECT_EQ(application_.tvdApplicationXml.find("<cdn>"), std::string::npos);
  EXPECT_EQ(application_.totalAssetSize, 1112);
}

TEST_F(TvdApplicationTest, APreDeliveredLayoutGivesVersionAndPlatform) {
  const std::string path = dir_ / "ApplicationInfo.xml";
  // Marker values that show which fields a parse writes: a missing element must leave its field
  // alone rather than empty it.
  application_.tvdVersion = "old";
  application_.tvdPlatform = "old";
  testsupport::WriteFile(path, "<application><platform>macarm64</platform></application>");
  EXPECT_TRUE(application_.parseApplicationInfoXMLFromPath(path));
  EXPECT_EQ(application_.tvdVersion, "old");
  EXPECT_EQ(application_.tvdPlatform, "macarm64");
  testsupport::WriteFile(path, "<application><version>5.2.0.13</version></application>");
  EXPECT_TRUE(application_.parseApplicationInfoXMLFromPath(path));
  EXPECT_EQ(application_.tvdVersion, "5.2.0.13");
  EXPECT_EQ(application_.tvdPlatform, "macarm64");
  EXPECT_TRUE(LogCapture::contains(
      "Parsing of applications xml recieved with 5.2.0.13 on macarm64 platform"));

  // Malformed text and a missing file both answer false, and the version from the last good parse
  // survives them.
  testsupport::WriteFile(path, "not xml");
  EXPECT_FALSE(application_.parseApplicationInfoXMLFromPath(path));
  EXPECT_FALSE(application_.parseApplicationInfoXMLFromPath(dir_ / "missing.xml"));
  EXPECT_EQ(application_.tvdVersion, "5.2.0.13");
  EXPECT_TRUE(LogCapture::contains("Invalid/corrupt application info xml recieved"));
}

// The package service's own answer, fetched as the workflow does.
TEST_F(TvdApplicationTest, ADescriptionFetchedFromThePackageServiceIsRead) {
  // The process-wide network and system settings are put in place before the request: no proxy
  // variables, the testbed's certificate authority for TLS, and a fixed system version instead of
  // the host's.
  testsupport::ClearProxyEnvironment();
  platform::net::TlsSettings::SetExtraCaFile(testbed::CaFile());
  platform::SetOperatingSystemVersionForTesting(platform::OsVersion{10, 15, 7});
  testbed::TestServer server({.tls = true});
  // The route is told to include the log collector in its answer, so the gateway call at the end
  // can be expected.
  testbed::AddPackageServiceRoute(server, {.lct = testbed::PackageServiceConfig::Lct::kAlways});
  server.Start();
  context_.config.setValue("packageServiceUrl", server.url(testbed::kPackageServicePath));
  context_.temporaryFolder = dir_ / "run";
  context_.featuresData->enableLCT = true;

  std::string path;
  // Stops the test on failure, since without a downloaded file the later checks would say nothing
  // about the parser.
  ASSERT_TRUE(AssetDownloader().downloadApplicationsXml(path));
  EXPECT_EQ(application_.parseApplicationInfoXML(path), 0);
  std::string address = server.url("/");
  // Drops the trailing slash so that the absolute paths below can be appended without doubling it.
  address.pop_back();
  EXPECT_EQ(application_.bootstrapperManifestUrl, address + "/TalvoESD/RUVID/manifest.xml");
  EXPECT_EQ(application_.bootstrapperVersion, "1.2.3.4");
  EXPECT_EQ(application_.tvdVersion, "5.4.0");
  EXPECT_EQ(application_.totalAssetSize, 3 * 1048576);
  EXPECT_EQ(GatewayCalls(), std::vector<std::string>{"MessageGateway::setLctManifestUrl(" +
                                                     address + "/TalvoESD/DUZIV/manifest.xml)"});
}

}  // namespace
