/*
 * Checks how assets are read from XML, how their download addresses are rewritten and how their
 * actions run, resume and restart. The XML is built by small helpers whose defaults form a valid
 * asset, so each test changes only what it is about. A scripted asset stands in where the order
 * and number of unpacks matter, while the archive test unpacks a real file. Expected log messages
 * tell apart failures that all return the same false.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "nelvoutils/log_levels.h"
#include "pdm/actions.h"
#include "pdm/asset_base.h"
#include "pdm/asset_hosts.h"
#include "pdm/pdm_logger.h"
#include "pdm/zip_asset.h"
#include "platform/os_version.h"
#include "testbed/fixtures/zip_builder.h"
#include "testbed/support/recording_log_target.h"
#include "testbed/support/test_support.h"

namespace talvo {
namespace PackageDownloadManager {
namespace {

// The defaults describe an asset that initialize accepts. An empty field leaves its element out
// altogether, so clearing a field tests a missing element rather than an empty one.
struct AssetXml {
  std::string relValidation, type2, type1, absValidation = "http://v/abs.xml";
  std::string relPath, absPath = "http://h/pkg.zip";
  std::string sequence = "1", size = "100", actions;

  std::string text() const {
    std::string xml = "<asset><asset_type>ZIP</asset_type>";
    if (!relValidation.empty())
      xml += "<validation_data_rel_url>" + relValidation + "</validation_data_rel_url>";
    if (!type2.empty() || !type1.empty()) {
      xml += "<validation_urls>";
      // type1 is written ahead of type2, so a test in which type2 wins proves that the reader's
      // order decides and not the order in the document.
      if (!type1.empty())
        xml += "<type1>" + type1 + "</type1>";
      if (!type2.empty())
        xml += "<type2>" + type2 + "</type2>";
      xml += "</validation_urls>";
    }
    if (!absValidation.empty())
      xml += "<validation_data>" + absValidation + "</validation_data>";
    if (!relPath.empty())
      xml += "<asset_rel_path>" + relPath + "</asset_rel_path>";
    if (!absPath.empty())
      xml += "<asset_path>" + absPath + "</asset_path>";
    if (!sequence.empty())
      xml += "<sequence_no>" + sequence + "</sequence_no>";
    if (!size.empty())
      xml += "<asset_size>" + size + "</asset_size>";
    if (!actions.empty())
      xml += "<actions>" + actions + "</actions>";
    return xml + "</asset>";
  }
};

// `data` is pasted in as raw XML, so a caller can pass several data elements or incomplete ones.
std::string ActionXml(const std::string& sequence, const std::string& name = "extract",
                      const std::string& data = "") {
  return "<action><sequence_no>" + sequence + "</sequence_no><name>" + name +
         "</name><type>1</type><action_data>" + data + "</action_data></action>";
}

// Runs scripted results in place of an unpack, recording each call.
class ScriptedAsset : public CompressedAssetBase {
 public:
  ScriptedAsset() : CompressedAssetBase(kAssetZIP) {}
  int32_t extract() override {
    // Each call uses up one scripted result; once the script is empty every further unpack
    // succeeds.
    int32_t result = results.empty() ? kActionDone : results.front();
    if (!results.empty())
      results.erase(results.begin());
    ++calls;
    return result;
  }
  // The map iterates in ascending key order, which is also the order in which the actions run.
  std::vector<uint32_t> order() const {
    std::vector<uint32_t> keys;
    for (const auto& [key, action] : actions_)
      keys.push_back(key);
    return keys;
  }
  // Results still to be handed out, the next one first. Assigning a new list between runs changes
  // the script without resetting `calls`.
  std::vector<int32_t> results;
  int calls = 0;
};

class AssetTest : public ::testing::Test {
 protected:
  // The logger and the host settings are shared by the whole process, so they are set for each
  // test and put back in TearDown. The loopback names keep the tests independent of the default
  // hosts.
  void SetUp() override {
    PDMLogger::getInstance().setLogger(&logger_, "Bootstrapper");
    SetAssetHostSettings({"dl.loopback.test", "dls.loopback.test", "stage.loopback.test"});
  }
  void TearDown() override {
    // The singleton must let go of the logger here, because logger_ is destroyed with the fixture.
    PDMLogger::getInstance().setLogger(nullptr, "");
    SetAssetHostSettings(AssetHostSettings());
  }

  testsupport::RecordingLogTarget log_{"pdm-test"};
  nelvo::Logger logger_{"pdm-test"};
};

TEST_F(AssetTest, ValidationAndAssetUrlsFollowTheirPrecedence) {
  struct Case {
    AssetXml xml;
    std::string baseUrl, validation, asset;
  };
  // Every source is present at first, and each later variant removes the one that won before. The
  // next in the precedence then has to be picked up.
  AssetXml all;
  all.relValidation = "rel/v.xml";
  all.type2 = "http://v/t2.xml";
  all.type1 = "http://v/t1.xml";
  all.relPath = "rel/pkg.zip";
  AssetXml typed = all;
  typed.relValidation.clear();
  AssetXml type1Only = typed;
  type1Only.type2.clear();
  AssetXml absolute = type1Only;
  absolute.type1.clear();
  absolute.relPath.clear();
  // The second row shows that an empty base leaves the relative text unchanged. The last one shows
  // that the base is not put in front of absolute addresses.
  Case cases[] = {
      {all, "http://base/", "http://base/rel/v.xml", "http://base/rel/pkg.zip"},
      {all, "", "rel/v.xml", "rel/pkg.zip"},
      {typed, "http://base/", "http://v/t2.xml", "http://base/rel/pkg.zip"},
      {type1Only, "", "http://v/t1.xml", "rel/pkg.zip"},
      {absolute, "http://base/", "http://v/abs.xml", "http://h/pkg.zip"},
  };
  for (const Case& c : cases) {
    // The XML says ZIP, yet a BinaryAsset accepts it: initialize never looks at asset_type, which
    // only the factory reads.
    BinaryAsset asset;
    asset.setBaseUrl(c.baseUrl);
    ASSERT_TRUE(asset.initialize(c.xml.text())) << c.xml.text();
    EXPECT_EQ(asset.getValidationUrl(), c.validation);
    EXPECT_EQ(asset.getAssetUrl(), c.asset);
    EXPECT_EQ(asset.getSequenceNumber(), 1);
    EXPECT_EQ(asset.getAssetSize(), 100);
  }
  // The log is not cleared between rows, so these messages may come from any of them.
  EXPECT_TRUE(log_.contains("Using Type2 validation URL"));
  EXPECT_TRUE(log_.contains("Using Type1 validation URL"));
}

TEST_F(AssetTest, PlainDownloadAddressesMoveToHttps) {
  // The rows cover a path containing "http-", an upper-case host with a port, an address that is
  // already https, "https" inside the path, the staging host, a known host name that appears only
  // in the path, and a longer host that merely begins with a known one. The last two stay
  // unchanged because the whole host is compared.
  struct Case {
    const char* given;
    const char* expected;
  } cases[] = {
      {"http://dl.loopback.test/pkgs/http-tools/a.zip",
       "https://dls.loopback.test/pkgs/http-tools/a.zip"},
      {"http://DL.loopback.test:8080/a.zip", "https://dls.loopback.test:8080/a.zip"},
      {"https://dl.loopback.test/a.zip", "https://dl.loopback.test/a.zip"},
      {"http://dl.loopback.test/https/a.zip", "http://dl.loopback.test/https/a.zip"},
      {"http://stage.loopback.test/a.zip", "https://stage.loopback.test/a.zip"},
      {"http://other.loopback.test/dl.loopback.test.zip",
       "http://other.loopback.test/dl.loopback.test.zip"},
      {"http://dl.loopback.test.evil/a.zip", "http://dl.loopback.test.evil/a.zip"},
  };
  for (const Case& c : cases) {
    AssetXml xml;
    xml.absPath = c.given;
    BinaryAsset asset;
    ASSERT_TRUE(asset.initialize(xml.text()));
    EXPECT_EQ(asset.getAssetUrl(), c.expected) << c.given;
  }
}

TEST_F(AssetTest, MalformedAssetsAreRefusedWithTheirMessage) {
  struct Case {
    AssetXml xml;
    const char* message;
  };
  // Each variant spoils one thing in an otherwise valid asset, so the message expected for it can
  // only come from that check.
  AssetXml noValidation;
  noValidation.absValidation.clear();
  AssetXml noPath;
  noPath.absPath.clear();
  AssetXml noSequence;
  noSequence.sequence.clear();
  AssetXml letters;
  letters.sequence = "abc";
  AssetXml zero;
  zero.sequence = "0";
  AssetXml noSize;
  noSize.size.clear();
  AssetXml zeroSize;
  zeroSize.size = "0";
  AssetXml negativeSize;
  negativeSize.size = "-5";
  AssetXml unknownAction;
  // The first action is valid and gets stored before the second is refused, so the zero action
  // count below proves that stored actions are dropped again.
  unknownAction.actions = ActionXml("1") + ActionXml("2", "copy");
  AssetXml badAction;
  badAction.actions = ActionXml("0");
  Case cases[] = {
      {noValidation, "Neither relative nor absolute Validation data not found for asset."},
      {noPath, "Neither relative nor absolute Asset path not found for asset."},
      {noSequence, "Sequence number is not found or is invalid"},
      {letters, "Sequence number (abc) is invalid"},
      {zero, "Sequence number (0) is invalid"},
      {noSize, "Asset size not specified for asset"},
      {zeroSize, "Specified asset size (0) is invalid"},
      {negativeSize, "Specified asset size (-5) is invalid"},
      {unknownAction, "The action name copy does not correspond to any action type"},
      {badAction, "Invalid sequence number specified for action"},
  };
  for (const Case& c : cases) {
    // Without clearing, a message left by an earlier row could satisfy this one.
    log_.clear();
    BinaryAsset asset;
    EXPECT_FALSE(asset.initialize(c.xml.text())) << c.message;
    EXPECT_TRUE(log_.contains(c.message)) << c.message;
    EXPECT_EQ(asset.getActionCount(), 0u);
  }
  // The log now holds only what the last row wrote, so both messages belong to the action with
  // sequence number 0: one from its creation, one from the asset that refused it.
  EXPECT_TRUE(log_.contains("Actions specified for asset are invalid"));
  EXPECT_TRUE(log_.contains("The action initialization failed"));
  BinaryAsset asset;
  // The element is never closed, so parsing itself fails and no field is looked up.
  EXPECT_FALSE(asset.initialize("<asset>"));
  EXPECT_TRUE(log_.contains("Could not initialize the asset xml."));
}

TEST_F(AssetTest, ActionsRunInSequenceOrderAndTheRunnerResumesOrRestarts) {
  AssetXml xml;
  // The numbers are given as 5, 2, 9 and 5 to show that document order does not matter and that
  // the repeated 5 leaves three actions.
  xml.actions = ActionXml("5", "extract",
                          "<data><key>k</key><value>1</value></data><data><key>k</key></data>"
                          "<data><value>orphan</value></data>") +
                ActionXml("2") + ActionXml("9") + ActionXml("5");
  ScriptedAsset asset;
  ASSERT_TRUE(asset.initialize(xml.text()));
  // A later action with the same number takes the earlier one's place.
  EXPECT_EQ(asset.order(), (std::vector<uint32_t>{2, 5, 9}));

  // Action 2 finishes and action 5 asks to be called again, which makes two unpacks; action 9 is
  // not reached.
  asset.results = {kActionDone, kActionCallAgain};
  int32_t type = -7;
  // A non-null start value makes the later check for nullptr meaningful: the failing run must have
  // written it. The call-again return before it does not touch `detail`.
  void* detail = &type;
  EXPECT_EQ(asset.executeActions(type, detail), kActionCallAgain);
  EXPECT_EQ(type, kActionExtract);
  EXPECT_EQ(asset.calls, 2);
  asset.results = {kActionFailed};
  EXPECT_EQ(asset.executeActions(type, detail), kActionFailed);
  EXPECT_EQ(asset.calls, 3);  // the second action ran again and failed
  EXPECT_EQ(detail, nullptr);
  // After a failure the runner starts again with the first action.
  asset.results = {};
  // Actions 2, 5 and 9 all run again, taking the count from 3 to 6.
  EXPECT_EQ(asset.executeActions(type, detail), kActionDone);
  EXPECT_EQ(asset.calls, 6);
  // A finished run is not repeated: the call reports done while the count stays at 6.
  EXPECT_EQ(asset.executeActions(type, detail), kActionDone);
  EXPECT_EQ(asset.calls, 6);

  // Parameters keep every pair of a repeated key; a pair without key is left out.
  ExtractAction action;
  // The action is read on its own here, since the one with the same data in the asset above was
  // replaced by the later action 5.
  ASSERT_TRUE(action.initialize(
      ActionXml("3", "extract",
                "<data><key>k</key><value>1</value></data><data><key>k</key></data>"
                "<data><value>orphan</value></data>")));
  // Entries with equal keys are expected in the order they were read; the pair without a value is
  // kept with an empty string.
  auto range = action.getData().equal_range("k");
  std::vector<std::string> values;
  for (auto it = range.first; it != range.second; ++it)
    values.push_back(it->second);
  EXPECT_EQ(values, (std::vector<std::string>{"1", ""}));
  EXPECT_EQ(action.getData().size(), 2u);
}

TEST_F(AssetTest, ExtractOnABinaryAssetFailsAndNoActionsLeaveTheTypeAlone) {
  AssetXml xml;
  xml.actions = ActionXml("1");
  BinaryAsset binary;
  ASSERT_TRUE(binary.initialize(xml.text()));
  // The value -7 is no result of a run, so it shows whether `type` was written. A failing action
  // still reports its type.
  int32_t type = -7;
  void* detail = nullptr;
  EXPECT_EQ(binary.executeActions(type, detail), kActionFailed);
  EXPECT_EQ(type, kActionExtract);
  // Without an asset to work on, the action fails instead of using the null pointer.
  EXPECT_EQ(ExtractAction().execute(nullptr), kActionFailed);

  BinaryAsset bare;
  ASSERT_TRUE(bare.initialize(AssetXml().text()));
  type = -7;
  // With no actions the loop body never runs, so the call is done at once and `type` keeps its -7.
  EXPECT_EQ(bare.executeActions(type, detail), kActionDone);
  EXPECT_EQ(type, -7);
}

TEST_F(AssetTest, ZipAssetExtractsItsArchiveOrReportsTheFailure) {
  testsupport::TempDir dir;
  ASSERT_TRUE(testbed::ZipBuilder().File("a/b.txt", "payload").Write(dir / "pkg.zip"));
  AssetXml xml;
  xml.actions = ActionXml("1");
  ZIPAsset asset;
  ASSERT_TRUE(asset.initialize(xml.text()));
  // The paths are separate from the XML and have to be set before the action runs.
  asset.setFilePaths(dir / "pkg.zip", dir / "out");
  int32_t type = 0;
  void* detail = nullptr;
  EXPECT_EQ(asset.executeActions(type, detail), kActionDone);
  EXPECT_EQ(testsupport::ReadFile(dir / "out/a/b.txt"), "payload");

  // extract is called directly, without initialize, because only the two file paths are needed for
  // this failure.
  ZIPAsset broken;
  testsupport::WriteFile(dir / "broken.zip", "not an archive");
  broken.setFilePaths(dir / "broken.zip", dir / "out2");
  EXPECT_EQ(broken.extract(), kActionFailed);
  EXPECT_TRUE(log_.contains("Error in unZip even after 3 attempts. Source Package to unzip was: " +
                            dir / "broken.zip"));
  EXPECT_TRUE(log_.contains("Error in creating the process for extraction."));
  // The last line must come from the asset itself, as a warning, after the message about the
  // failed attempts.
  EXPECT_EQ(log_.lines().back().component, "ZIPAsset");
  EXPECT_EQ(log_.lines().back().level, nelvo::kLogWarn);
}

TEST(UserAgentTest, NamesTheHostLayersSystemVersion) {
  // The override is process-wide, so it is cleared at the end of the test. Only major and minor
  // numbers reach the text: 10.15.7 gives "10.15", and 12.0.0 keeps its zero as "12.0".
  platform::SetOperatingSystemVersionForTesting(platform::OsVersion{10, 15, 7});
  EXPECT_EQ(getDownloadUserAgent(), "Vandry/5.4.0.534/Mac-10.15");
  platform::SetOperatingSystemVersionForTesting(platform::OsVersion{12, 0, 0});
  EXPECT_EQ(getDownloadUserAgent(), "Vandry/5.4.0.534/Mac-12.0");
  platform::ClearOperatingSystemVersionOverride();
}

}  // namespace
}  // namespace PackageDownloadManager
}  // namespace talvo
