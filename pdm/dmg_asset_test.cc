/*
 * Runs disk-image assets against a fake attach tool that records its calls in a file, so the tests
 * can check when an image is attached and detached as well as what was copied. Destroying the
 * asset is part of most scenarios, because the detach happens in its destructor. The file also
 * checks the folder copy by itself and the factory's choice of asset class.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "nelvoutils/file_utils.h"
#include "nelvoutils/log_levels.h"
#include "pdm/asset_factory.h"
#include "pdm/dmg_asset.h"
#include "pdm/pdm_logger.h"
#include "pdm/testing/pdm_test_data.h"
#include "pdm/zip_asset.h"
#include "platform/disk_images.h"
#include "platform/machine_names.h"
#include "platform/timing.h"
#include "testbed/fixtures/disk_image_fixture.h"
#include "testbed/support/recording_log_target.h"
#include "testbed/support/test_support.h"

namespace talvo {
namespace PackageDownloadManager {
namespace {

namespace fu = NelvoUtils::FileUtils;
using testsupport::ReadFile;
using testsupport::WriteFile;

// The attach tool is a fake that fills the mount point from a fixture folder.
class DmgAssetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PDMLogger::getInstance().setLogger(&logger_, "Bootstrapper");
    // Scaled time keeps the pauses between copy attempts from slowing the tests down.
    platform::Timing::SetScaleForTesting(0.01);
    const std::string r = dir_.path();
    const std::string tool = WriteFakeDiskImageTool(r);
    WriteFile(r + "/content/App/file.txt", "payload");
    // The link target is relative, so it still resolves after the folder has been copied
    // elsewhere.
    ASSERT_EQ(symlink("file.txt", (r + "/content/App/link").c_str()), 0);
    WriteFile(r + "/product.dmg", "image");
    platform::SetDiskImageTool(tool);
  }
  // The tool, the time scale and the logger are process-wide and would otherwise carry over into
  // later tests; logger_ is also about to be destroyed.
  void TearDown() override {
    platform::SetDiskImageTool("");
    platform::Timing::SetScaleForTesting(1);
    PDMLogger::getInstance().setLogger(nullptr, "");
  }

  // initialize is skipped because extract reads only the paths set here.
  std::unique_ptr<DMGAsset> Asset(const std::string& destination) {
    auto asset = std::make_unique<DMGAsset>();
    asset->setFilePaths(dir_ / "product.dmg", destination);
    return asset;
  }
  std::string Calls() { return ReadFile(dir_ / "calls"); }

  testsupport::TempDir dir_;
  testsupport::RecordingLogTarget log_{"pdm-dmg-test"};
  nelvo::Logger logger_{"pdm-dmg-test"};
};

TEST_F(DmgAssetTest, ContentIsCopiedAndTheImageDetachedWhenTheAssetGoes) {
  // An empty destination folder is replaced by the image's content.
  ASSERT_EQ(mkdir((dir_ / "out").c_str(), 0755), 0);
  auto asset = Asset(dir_ / "out");
  ASSERT_EQ(asset->extract(), kActionDone);
  // The path is copied out, since the asset that holds it is gone when the later checks need it.
  const std::string mountPoint = asset->mountPath();
  // rfind with position 0 can match only at the start, which makes this a prefix test; the rest of
  // the name is a new UUID.
  EXPECT_EQ(mountPoint.rfind(platform::MachineWideName("/tmp/"), 0), 0u) << mountPoint;
  EXPECT_EQ(ReadFile(dir_ / "out/App/file.txt"), "payload");
  EXPECT_TRUE(fu::IsSymbolicLink(dir_ / "out/App/link"));
  // Comparing the whole record proves that there was one attach and no detach while the asset
  // still lives.
  EXPECT_EQ(Calls(), "attach " + (dir_ / "product.dmg") + " " + mountPoint + "\n");
  // Destroying the asset detaches the image and removes its mount point, which the next two checks
  // confirm.
  asset.reset();
  EXPECT_EQ(Calls(), "attach " + (dir_ / "product.dmg") + " " + mountPoint + "\ndetach " +
                         mountPoint + "\n");
  EXPECT_FALSE(fu::PathExists(mountPoint));
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(DmgAssetTest, ACopyThatKeepsFailingFailsTheStepAndTheImageIsStillDetached) {
  // A destination that already holds files is never overwritten.
  WriteFile(dir_ / "out/mine.txt", "mine");
  auto asset = Asset(dir_ / "out");
  int64_t start = platform::Timing::NowMs();
  EXPECT_EQ(asset->extract(), kActionFailed);
  // Four attempts have three pauses between them, 3 x 100 ms = 300 ms, measured on the same Timing
  // clock that the pauses use.
  EXPECT_GE(platform::Timing::NowMs() - start, 300);
  EXPECT_EQ(ReadFile(dir_ / "out/mine.txt"), "mine");
  EXPECT_FALSE(fu::PathExists(dir_ / "out/App"));
  int failures = 0;
  for (const auto& line : log_.lines()) {
    // Only the start of each message is compared, because the error text after it depends on the
    // copy.
    if (line.message.rfind("Failed to copy assests from:" + asset->mountPath() +
                               " to:" + (dir_ / "out") + " with error:",
                           0) == 0) {
      EXPECT_EQ(line.level, nelvo::kLogError);
      EXPECT_EQ(line.component, "Action");
      ++failures;
    }
  }
  // One error is logged per attempt, the last one included.
  EXPECT_EQ(failures, 4);
  const std::string mountPoint = asset->mountPath();
  asset.reset();
  // The attach had succeeded, so the asset still owes a detach although its step failed.
  EXPECT_NE(Calls().find("detach " + mountPoint + "\n"), std::string::npos);
  EXPECT_FALSE(fu::PathExists(mountPoint));
}

TEST_F(DmgAssetTest, AnImageThatCannotBeAttachedFailsWithoutACopyOrADetach) {
  // This status file makes the fake tool's attach fail.
  WriteFile(dir_ / "status", "1");
  auto asset = Asset(dir_ / "out");
  EXPECT_EQ(asset->extract(), kActionFailed);
  EXPECT_FALSE(asset->isAttached());
  // extract returns before the copy starts, so not even the destination folder is made.
  EXPECT_FALSE(fu::PathExists(dir_ / "out"));
  asset.reset();
  EXPECT_EQ(Calls().find("detach"), std::string::npos);
  EXPECT_TRUE(
      log_.contains("NOTE Failed to mount the package dmg. checking if already mounted..."));
}

TEST_F(DmgAssetTest, AnImageAttachedElsewhereIsNeitherCopiedFromNorDetached) {
  testbed::MountTableFixture table(dir_ / "fake-root");
  // The mount table lists the image at another folder. With the attach failing as well, extract
  // finds that mount and reports it as not newly made.
  table.AddImageMount(dir_ / "elsewhere", dir_ / "product.dmg");
  WriteFile(dir_ / "elsewhere/App/file.txt", "payload");
  WriteFile(dir_ / "status", "1");
  auto asset = Asset(dir_ / "out");
  EXPECT_EQ(asset->extract(), kActionFailed);
  // The asset counts as attached even though the step failed; whether to detach is decided by a
  // separate flag that stays false here.
  EXPECT_TRUE(asset->isAttached());
  EXPECT_EQ(asset->mountPath(), dir_ / "elsewhere");
  EXPECT_FALSE(fu::PathExists(dir_ / "out"));
  asset.reset();
  EXPECT_EQ(Calls().find("detach"), std::string::npos);
  // The foreign mount and its content must survive the destruction of the asset.
  EXPECT_TRUE(fu::PathExists(dir_ / "elsewhere/App/file.txt"));
}

TEST_F(DmgAssetTest, CopyFolderContentsRefusesAMissingSourceOrAKeptDestination) {
  EXPECT_FALSE(copyFolderContents(dir_ / "missing", dir_ / "out", false));
  // A source that exists but is a file is refused just like a missing one.
  EXPECT_FALSE(copyFolderContents(dir_ / "product.dmg", dir_ / "out", false));
  ASSERT_EQ(mkdir((dir_ / "kept").c_str(), 0755), 0);
  // With `keepExisting` even an empty destination refuses the copy, and it does so without further
  // attempts.
  EXPECT_FALSE(copyFolderContents(dir_ / "content", dir_ / "kept", true));
  EXPECT_FALSE(fu::PathExists(dir_ / "kept/App"));
  // The same flag does not stop a copy to a new destination, and the missing parent "new" is
  // created on the way.
  EXPECT_TRUE(copyFolderContents(dir_ / "content", dir_ / "new/deeper", true));
  EXPECT_EQ(ReadFile(dir_ / "new/deeper/App/file.txt"), "payload");
}

// The relative paths start with a slash because the base used below has none at its end and the
// two are simply joined.
std::string AssetOfType(const std::string& type, const std::string& size = "100") {
  return "<asset><asset_type>" + type +
         "</asset_type><validation_data_rel_url>/v.xml</validation_data_rel_url>"
         "<asset_rel_path>/pkg</asset_rel_path><sequence_no>1</sequence_no><asset_size>" +
         size + "</asset_size></asset>";
}

TEST_F(DmgAssetTest, TheFactoryMakesTheAssetOfTheNamedTypeOrNone) {
  AssetFactory factory;
  const struct {
    const char* type;
    int32_t kind;
  } known[] = {{"BINARY", kAssetBinary}, {"ZIP", kAssetZIP}, {"DMG", kAssetDMG}};
  for (const auto& c : known) {
    // createAsset hands over ownership, so the result goes straight into a unique_ptr.
    std::unique_ptr<AssetBase> asset(factory.createAsset(AssetOfType(c.type), "http://base"));
    ASSERT_NE(asset, nullptr) << c.type;
    EXPECT_EQ(asset->getAssetKind(), c.kind);
    EXPECT_EQ(asset->getAssetUrl(), "http://base/pkg");
    EXPECT_EQ(asset->getValidationUrl(), "http://base/v.xml");
  }
  EXPECT_EQ(factory.createAsset(AssetOfType("zip"), ""), nullptr);
  EXPECT_TRUE(
      log_.contains(nelvo::kLogError, "The type zip does not correspond to any asset type"));
  // An unknown type is refused before any asset is made, so the initialization message must not
  // appear yet.
  EXPECT_FALSE(log_.contains("The asset initialization failed"));
  // Unreadable XML and a missing asset_type both give null before a class is chosen.
  EXPECT_EQ(factory.createAsset("<asset>", ""), nullptr);
  EXPECT_EQ(factory.createAsset("<asset><asset_size>1</asset_size></asset>", ""), nullptr);
  // The type is known this time, but a size of 0 makes the asset's own reading fail, which the
  // message below confirms.
  EXPECT_EQ(factory.createAsset(AssetOfType("ZIP", "0"), ""), nullptr);
  EXPECT_TRUE(log_.contains(nelvo::kLogError, "The asset initialization failed"));
}

}  // namespace
}  // namespace PackageDownloadManager
}  // namespace talvo
