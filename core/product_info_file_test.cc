/*
 * Exercises how a configuration becomes product XML and how that text reaches disk. Configure
 * fills config_, and later calls on it render the text or write it out. The rendering tests either
 * flatten the XML with Elements and compare whole lists, or search the raw text. The file tests
 * call NewProductInfoPath first, because it also makes the private folder, and then pass a path to
 * createProductXml. The refusal tests set up links, foreign owners and open folders by hand; they
 * chown to other ids, so the process needs the privilege to do that.
 */
#include "api/config/product_info_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "api/config/config_xml.h"
#include "api/records/workflow_states.h"
#include "core/testing/context_fixture.h"
#include "testbed/support/test_support.h"

namespace {

using Strings = std::vector<std::string>;

// The file's elements in order as "name=value" ("list/name=value" one level down).
Strings Elements(const std::string& xml) {
  Strings found;
  std::istringstream lines(xml);
  std::string line, list;
  // Two or four spaces of indentation are required, so the XML declaration and the unindented root
  // never match, and a closing tag fails on its slash. For "  <locale>fr_FR</locale>" group 2 is
  // "locale" and group 4 is "fr_FR"; for a self-closing or merely opening tag group 4 stays empty.
  const std::regex element(R"(^( {2}| {4})<(\w+)(/>|>(.*)</\2>|>)$)");
  while (std::getline(lines, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, element))
      continue;
    const bool nested = m[1].length() == 4;
    // A new element at the outer level ends the previous list, so a stale name cannot prefix later
    // children.
    if (m[1].length() == 2)
      list.clear();
    found.push_back((nested ? list + "/" : "") + m[2].str() + "=" + m[4].str());
    // Only a bare opening tag starts a list. After "  <refProductList>" the line "
    // <refProduct>KPRO</refProduct>" comes out as "refProductList/refProduct=KPRO", while the list
    // itself was already recorded as "refProductList=".
    if (m[3] == ">")
      list = m[2];
  }
  return found;
}

class ProductInfoFileTest : public coretest::ContextFixture {
 protected:
  // The elements go in as raw XML, so callers must escape special characters themselves.
  void Configure(const std::string& elements) {
    config_.initFromXml("<config>" + elements + "</config>");
  }
  ConfigXml config_;
};

TEST_F(ProductInfoFileTest, ElementsFollowTheConfigurationAndTheRun) {
  struct Case {
    std::string config;
    bool actionList, sapCode;
    ProductXmlFacts facts;
    Strings expected;
  };
  // A fixed guid keeps the expected lists predictable, since a missing one is generated.
  const std::string guid = "<context_guid>G1</context_guid>";
  // The closing elements shared by the cases that set no names, origin or update flag of their
  // own.
  const Strings tail = {"locale=fr_FR",         "context_guid=G1",
                        "context_params=a%3Db", "context_com_name=VDQ",
                        "context_origin=VDQ",   "context_vdd_installation_mode=fresh",
                        "showPZT=true"};
  // The head is taken by value, so each case extends its own copy.
  auto with = [&tail](Strings head) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const std::string base = guid + "<locale>fr_FR</locale><context_params>a%3Db</context_params>";
  ProductXmlFacts plain;
  ProductXmlFacts launchTds;
  launchTds.workflowState = LAUNCH_TDS;
  ProductXmlFacts passedInLaunchVdd;
  passedInLaunchVdd.productInfoPassed = true;
  passedInLaunchVdd.workflowState = LAUNCH_VDD;
  ProductXmlFacts translated;
  translated.translationModeEnabled = true;
  translated.referenceProducts = {"KPRO", "KRUS"};
  ProductXmlFacts update;
  update.isUpdate = true;
  update.workflowState = LAUNCH_TDS;

  // Each row gives the configuration, the two flags for actionList and SAPCode, the run's facts
  // and the full expected list. Lower-case phsp must come out as PHSP. The two LAUNCH_TDS rows
  // expect no refProductList at all. With the product info already passed in LAUNCH_VDD, both
  // SAPCode and context_user_guid disappear, while the same configuration with plain facts keeps
  // them. A configured name is joined to the built-in one, so KCC becomes "KCC:VDQ".
  const std::vector<Case> cases = {
      // The desktop client's own installer without a secondary code: no SAPCode.
      {"<sapCode>SVDC</sapCode>" + base, false, true, plain, with({"refProductList="})},
      {"<sapCode>SVDC</sapCode><secondarySapCode>KPRO</secondarySapCode>" + base, false, true,
       plain, with({"SAPCode=KPRO", "refProductList="})},
      {"<sapCode>phsp</sapCode>" + base, false, true, plain,
       with({"SAPCode=PHSP", "refProductList="})},
      {"<sapCode>phsp</sapCode>" + base, false, false, plain, with({"refProductList="})},
      {"<sapCode>PHSP</sapCode>" + base, false, true, translated,
       with({"SAPCode=PHSP", "skipTranslatedAppDialog=true", "refProductList=",
             "refProductList/refProduct=KPRO", "refProductList/refProduct=KRUS"})},
      {"<sapCode>PHSP</sapCode><actionList>install</actionList>" + base, true, true, launchTds,
       with({"SAPCode=PHSP", "actionList=install"})},
      // An in-app installer writing again in LAUNCH_VDD after handing it over.
      {"<sapCode>PHSP</sapCode><isInAppInstaller>true</isInAppInstaller><userGuid>U</userGuid>" +
           base,
       false, true, passedInLaunchVdd, with({"refProductList="})},
      {"<sapCode>PHSP</sapCode><isInAppInstaller>true</isInAppInstaller><userGuid>U</userGuid>" +
           base,
       false,
       true,
       plain,
       {"SAPCode=PHSP", "refProductList=", "locale=fr_FR", "context_guid=G1",
        "context_params=a%3Db", "context_user_guid=U", "context_com_name=VDQ", "context_origin=VDQ",
        "context_vdd_installation_mode=fresh", "showPZT=true"}},
      {"<sapCode>SVDC</sapCode><contextComName>KCC</contextComName><contextSvcName>S</"
       "contextSvcName><contextOrigin>web</contextOrigin>" +
           base,
       false,
       false,
       update,
       {"locale=fr_FR", "context_guid=G1", "context_params=a%3Db", "context_com_name=KCC:VDQ",
        "context_svc_name=S", "context_origin=web:VDQ", "context_vdd_installation_mode=update",
        "showPZT=true"}},
  };
  for (const Case& c : cases) {
    Configure(c.config);
    // Comparing whole vectors also catches a surplus element or a changed order.
    EXPECT_EQ(Elements(config_.productXmlText(c.actionList, c.sapCode, c.facts)), c.expected)
        << c.config;
  }
}

TEST_F(ProductInfoFileTest, TextIsEscapedAndAContextGuidIsMadeWhenMissing) {
  // Parsing turns the entities into "a<b&c", so finding them in the output shows that the writer
  // escapes again.
  Configure("<sapCode>PHSP</sapCode><locale>a&lt;b&amp;c</locale>");
  const std::string xml = config_.productXmlText(false, false, {});
  EXPECT_NE(xml.find("<locale>a&lt;b&amp;c</locale>"), std::string::npos) << xml;
  EXPECT_EQ(xml.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"), 0u);
  EXPECT_FALSE(config_.getContextGuid().empty());
  // Read back after rendering, so the generated guid must be the one config_ keeps and not a
  // throwaway value.
  EXPECT_NE(xml.find("<context_guid>" + config_.getContextGuid() + "</context_guid>"),
            std::string::npos);
}

TEST_F(ProductInfoFileTest, IsWrittenPrivatelyForTheConsoleUser) {
  Configure("<sapCode>PHSP</sapCode>");
  std::optional<std::string> path = NewProductInfoPath();
  ASSERT_TRUE(path);
  const std::string folder = root_ / "tmp/vandry-product-info-65534";
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(path->rfind(folder + "/productInfo-", 0), 0u) << *path;
  EXPECT_NE(*NewProductInfoPath(), *path);  // every file its own name

  ASSERT_TRUE(config_.createProductXml(*path, true, true, {}));
  testsupport::FileFacts file = testsupport::Inspect(*path);
  EXPECT_TRUE(file.exists && !file.is_dir && !file.is_link);
  // Others may read the file by its mode, but the 0700 folder above it keeps them from reaching
  // it.
  EXPECT_EQ(file.mode & 07777, 0644u);
  EXPECT_EQ(file.uid, 65534u);
  testsupport::FileFacts dir = testsupport::Inspect(folder);
  EXPECT_EQ(dir.mode & 07777, 0700u);
  EXPECT_EQ(dir.uid, 65534u);
  // The guid made during the write must be reused here, or the two texts would differ.
  EXPECT_EQ(testsupport::ReadFile(*path), config_.productXmlText(true, true, {}));

  // Rewriting its own file replaces it.
  Configure("<sapCode>KPRO</sapCode>");
  ASSERT_TRUE(config_.createProductXml(*path, false, true, {}));
  EXPECT_NE(testsupport::ReadFile(*path).find("<SAPCode>KPRO</SAPCode>"), std::string::npos);
}

TEST_F(ProductInfoFileTest, RefusesWhatIsNotOurs) {
  Configure("<sapCode>PHSP</sapCode>");
  const std::string folder = *NewProductInfoPath();  // makes the private folder
  // The returned path names a file that does not exist yet; only its folder part is used below.
  const std::string dir = folder.substr(0, folder.rfind('/'));

  // A link at the path: left alone, its target untouched.
  const std::string target = root_ / "target";
  testsupport::WriteFile(target, "keep");
  ASSERT_EQ(symlink(target.c_str(), (dir + "/link.xml").c_str()), 0);
  EXPECT_FALSE(config_.createProductXml(dir + "/link.xml", false, false, {}));
  EXPECT_EQ(testsupport::ReadFile(target), "keep");
  EXPECT_TRUE(testsupport::Inspect(dir + "/link.xml").is_link);

  // Someone else's file, a second link to a file, a folder.
  testsupport::WriteFile(dir + "/other.xml", "other");
  ASSERT_EQ(chown((dir + "/other.xml").c_str(), 1234, 1234), 0);
  EXPECT_FALSE(config_.createProductXml(dir + "/other.xml", false, false, {}));
  EXPECT_EQ(testsupport::ReadFile(dir + "/other.xml"), "other");
  testsupport::WriteFile(dir + "/mine.xml", "mine");
  // Both names now share one inode, so writing in place through hard.xml would also change
  // mine.xml.
  ASSERT_EQ(link((dir + "/mine.xml").c_str(), (dir + "/hard.xml").c_str()), 0);
  EXPECT_FALSE(config_.createProductXml(dir + "/hard.xml", false, false, {}));
  ASSERT_EQ(mkdir((dir + "/folder.xml").c_str(), 0700), 0);
  EXPECT_FALSE(config_.createProductXml(dir + "/folder.xml", false, false, {}));

  // A folder others may write into (the old shared location).
  const std::string shared = root_ / "shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  // mkdir applies the umask to its mode, so chmod sets the exact bits, the sticky bit included.
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  EXPECT_FALSE(config_.createProductXml(shared + "/productInfo.xml", false, false, {}));
  EXPECT_FALSE(testsupport::Inspect(shared + "/productInfo.xml").exists);
}

TEST_F(ProductInfoFileTest, APlantedFolderIsRefused) {
  const std::string folder = root_ / "tmp/vandry-product-info-65534";
  // The first round has too open a mode, the second the right mode but a foreign owner.
  for (mode_t mode : {mode_t{0755}, mode_t{0700}}) {
    ASSERT_EQ(mkdir(folder.c_str(), mode), 0);
    ASSERT_EQ(chmod(folder.c_str(), mode), 0);
    if (mode == 0700) {
      ASSERT_EQ(chown(folder.c_str(), 1234, 1234), 0);  // someone else's
    }
    EXPECT_FALSE(NewProductInfoPath()) << std::oct << mode;
    // Frees the name for the next round's mkdir and for the symlink after the loop.
    rmdir(folder.c_str());
  }
  // A link in its place.
  ASSERT_EQ(mkdir((root_ / "elsewhere").c_str(), 0700), 0);
  // The target has the right owner and mode, so the link itself is the only reason left to refuse.
  ASSERT_EQ(chown((root_ / "elsewhere").c_str(), 65534, 65534), 0);
  ASSERT_EQ(symlink((root_ / "elsewhere").c_str(), folder.c_str()), 0);
  EXPECT_FALSE(NewProductInfoPath());
}

}  // namespace
