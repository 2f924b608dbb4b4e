/*
 * Checks the search for the installer's image and the reading of its property list, first through
 * a made-up mount table and then on image files alone. The first fixture redirects the host root
 * and the executable's path into a temporary folder, so the code under test sees only the mounts a
 * test adds. The second writes one image per layout and skips the search. Output variables are
 * often preset, so that the tests also pin down what a failure leaves in them.
 */
#include "core/embedded_product_data.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "api/config/config_xml.h"
#include "platform/executable_path.h"
#include "platform/host_root.h"
#include "testbed/fixtures/disk_image_fixture.h"
#include "testbed/support/log_capture.h"
#include "testbed/support/test_support.h"

namespace {

using testbed::DiskImageLayout;
using testbed::MountTableFixture;
using testsupport::LogCapture;

const std::string kBundle = "Vandry Installer.app";
const std::string kJson = R"({"sapcode": "svdc", "environment": "stage", "version": "1.2"})";

// Other executable bytes make a bundle with the same name but different contents. The default is
// written as two literals because a hex escape takes in every hex digit that follows, and the E of
// "ELF" is one.
void WriteBundle(const std::string& folder, const std::string& executableBytes =
                                                "\x7f"
                                                "ELF") {
  testsupport::WriteFile(folder + "/" + kBundle + "/Contents/Info.plist", "<plist/>");
  testsupport::WriteFile(folder + "/" + kBundle + "/Contents/MacOS/vandry-installer",
                         executableBytes);
}

// The installer runs from a bundle at the top of a mounted volume, presented
// through a fixture mount table and loop devices under the test's root.
class EmbeddedProductDataTest : public ::testing::Test {
 protected:
  // Prepares the bundle, the image and two mounts to be passed over, but does not mount the
  // installer's volume: each test decides how that volume is presented.
  void SetUp() override {
    platform::SetRootForTesting(root_.path());
    volume_ = root_ / "media/Vandry Installer";
    image_ = root_ / "downloads/Vandry Installer.dmg";
    WriteBundle(volume_);
    RunFrom(volume_);
    DiskImageLayout layout;
    layout.productDetailsJson = kJson;
    ASSERT_TRUE(testbed::WriteDiskImage(image_, layout));
    // Volumes before the installer's that must be passed over.
    mounts_.AddMount(root_ / "data", "/dev/sda2");
    mounts_.AddMount(root_ / "media", "tmpfs", "tmpfs");
  }
  // Both overrides outlive the fixture object, so they are cleared to keep a later test from
  // running against a deleted folder.
  void TearDown() override {
    platform::SetRootForTesting("");
    platform::SetExecutablePathForTesting("");
  }

  void RunFrom(const std::string& folder) {
    platform::SetExecutablePathForTesting(folder + "/" + kBundle +
                                          "/Contents/MacOS/vandry-installer");
  }

  testsupport::TempDir root_;
  // Initialised from root_, so it has to stay declared after it.
  MountTableFixture mounts_{root_.path()};
  std::string volume_, image_;
};

TEST_F(EmbeddedProductDataTest, ImageFoundThroughMountedVolumeFeedsTheConfiguration) {
  mounts_.AddImageMount(volume_, image_);
  std::string dmg, volume, json;
  ASSERT_TRUE(getEmbeddedJsonData("", dmg, volume, json));
  EXPECT_EQ(dmg, image_);
  EXPECT_EQ(volume, volume_);
  EXPECT_EQ(json, kJson);

  ConfigXml config;
  // Starts with a different product and environment, so that the embedded values are seen to
  // replace them.
  config.initFromXml("<c><sapCode>PHSP</sapCode><environment>prod</environment></c>");
  ASSERT_TRUE(config.initFromEmbeddedJson(json));
  // The embedded "svdc" and "stage" are lower case; the configuration returns them in upper case.
  EXPECT_EQ(config.getSapCode(), "SVDC");
  EXPECT_EQ(config.getEnvironment(), "STAGE");
}

// In both cases the bundle is found at the top of the volume, but no backing image can be named
// for it, so the whole search fails.
TEST_F(EmbeddedProductDataTest, VolumeThatIsNoAttachedImageGivesNoData) {
  struct Case {
    const char* name;
    bool loop, deleted;
  } cases[] = {{"disk partition", false, false}, {"deleted backing file", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MountTableFixture mounts(root_.path());
    if (c.loop)
      mounts.AddImageMount(volume_, image_, c.deleted);
    else
      mounts.AddMount(volume_, "/dev/sdb1", "hfsplus");
    LogCapture log;
    // The preset path must be gone afterwards, which shows that a failed search clears it.
    std::string dmg = "stale", volume, payload;
    EXPECT_FALSE(readProductDetailsFromDmg("", dmg, volume, payload));
    EXPECT_EQ(dmg, "");
    EXPECT_TRUE(LogCapture::contains("Unable to fetch mounted DMG path"));
  }
}

TEST_F(EmbeddedProductDataTest, VolumeMatchesByTheBundlesContents) {
  mounts_.AddImageMount(volume_, image_);
  std::string dmg, volume;

  // A copy of the same bundle elsewhere still comes from this image.
  WriteBundle(root_ / "copy");
  // The folder run from is not a mounted volume; the match is the identical bundle on the
  // installer's volume.
  RunFrom(root_ / "copy");
  EXPECT_TRUE(getSelfDmgPath("", dmg, volume));
  EXPECT_EQ(dmg, image_);

  // A changed bundle does not, unless the elevated child names the folder its
  // parent's bundle lies in.
  WriteBundle(root_ / "other", "changed");
  // Same bundle name, but the executable's bytes differ, so the comparison with the volume's
  // bundle fails.
  RunFrom(root_ / "other");
  EXPECT_FALSE(getSelfDmgPath("", dmg, volume));
  EXPECT_EQ(dmg, "");
  // With the parent's folder given, the bundle compared is the volume's own, and the changed one
  // supplies only the name.
  EXPECT_TRUE(getSelfDmgPath(volume_, dmg, volume));
  EXPECT_EQ(dmg, image_);
  EXPECT_EQ(volume, volume_);

  // Not at the top of the volume: no match.
  WriteBundle(volume_ + "/sub");
  RunFrom(volume_ + "/sub");
  // The identical bundle in the subfolder stays, but with the one at the top removed there is
  // nothing left where the search looks.
  std::filesystem::remove_all(volume_ + "/" + kBundle);
  EXPECT_FALSE(getSelfDmgPath("", dmg, volume));
}

TEST_F(EmbeddedProductDataTest, NoMountTableGivesNoData) {
  std::filesystem::remove(mounts_.mountTablePath());
  std::string dmg, volume;
  EXPECT_FALSE(getSelfDmgPath("", dmg, volume));
}

// The image's own reading, past the search for it.
class ImageReadingTest : public ::testing::Test {
 protected:
  // EXPECT is used because a fatal ASSERT can only stand in a function returning void. A failed
  // write is reported and the read still runs.
  bool Read(const DiskImageLayout& layout, std::string& payload) {
    EXPECT_TRUE(testbed::WriteDiskImage(path_, layout));
    return readProductDetailsFromImage(path_, payload);
  }

  testsupport::TempDir root_;
  std::string path_ = root_ / "image.dmg";
};

TEST_F(ImageReadingTest, PropertyListReadFromTheTrailersPlace) {
  DiskImageLayout layout;
  layout.productDetailsJson = kJson;
  std::string payload;
  ASSERT_TRUE(Read(layout, payload));
  std::string expected = testbed::DiskImagePropertyList(layout);
  // Follows the reader's own rule, the first string element after the key; 8 is the length of
  // "<string>".
  size_t start = expected.find("<string>", expected.find("ProductDetails")) + 8;
  EXPECT_EQ(payload, expected.substr(start, expected.find("</string>", start) - start));

  // A place that starts earlier and still holds the key within the cap is fine.
  layout.propertyListOffset = 100;
  // Starts 100 bytes into the data and is lengthened to end where the list ends: with 1000 data
  // bytes that would be 900 plus the list's size.
  layout.propertyListLength = layout.dataBytes - 100 + expected.size();
  std::string again;
  ASSERT_TRUE(Read(layout, again));
  EXPECT_EQ(again, payload);
}

TEST_F(ImageReadingTest, BadTrailersAndPropertyListsGiveNoData) {
  // The same list as the cases below write, used to work out where to cut it short.
  const std::string list = testbed::DiskImagePropertyList(DiskImageLayout{kJson});
  const uint64_t listSize = list.size();
  const size_t key = list.find("<key>ProductDetails</key>");
  // A length equal to this position ends the list just before the opening tag, so the key is found
  // but no string.
  const uint64_t beforeString = list.find("<string>", key);
  // Here the opening tag is still inside and only the closing one is cut off, which reaches the
  // reader's last check.
  const uint64_t beforeClosing = list.find("</string>", key);
  // Each case is meant to reach one particular refusal. The hole in the cap case makes the file
  // really as long as its trailer claims, so that the size limit and not the end of the file
  // refuses it.
  struct Case {
    const char* name;
    DiskImageLayout layout;
  } cases[] = {
      {"offset past the end", {.productDetailsJson = kJson, .propertyListOffset = 1u << 20}},
      {"length past the end", {.productDetailsJson = kJson, .propertyListLength = 1u << 20}},
      {"offset and length overflow",
       {.productDetailsJson = kJson,
        .propertyListOffset = UINT64_MAX - 8,
        .propertyListLength = 64}},
      {"length beyond the cap within the file",
       {.productDetailsJson = kJson,
        .holeBytes = kMaxImagePropertyListBytes,
        .propertyListOffset = 0,
        .propertyListLength = kMaxImagePropertyListBytes + 4096 + listSize}},
      {"no key", {}},
      {"list ends before the string",
       {.productDetailsJson = kJson, .propertyListLength = beforeString}},
      {"list ends before the closing tag",
       {.productDetailsJson = kJson, .propertyListLength = beforeClosing}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set afresh for each case to show that a refused image leaves the caller's text alone.
    std::string payload = "untouched";
    EXPECT_FALSE(Read(c.layout, payload));
    EXPECT_EQ(payload, "untouched");
  }

  // Files that cannot hold a trailer, and things that are no file.
  std::string payload;
  // One byte short of a trailer.
  testsupport::WriteFile(path_, std::string(511, 'x'));
  EXPECT_FALSE(readProductDetailsFromImage(path_, payload));
  EXPECT_FALSE(readProductDetailsFromImage(root_.path(), payload));
  EXPECT_FALSE(readProductDetailsFromImage(root_ / "missing.dmg", payload));
  // Nobody writes to this FIFO, so a blocking open would hang the test instead of failing it.
  ASSERT_EQ(mkfifo((root_ / "fifo").c_str(), 0600), 0);
  // Capturing starts after the other refusals, so the lines found belong to the FIFO alone.
  LogCapture log;
  EXPECT_FALSE(readProductDetailsFromImage(root_ / "fifo", payload));
  EXPECT_FALSE(LogCapture::lines().empty());
}

TEST_F(ImageReadingTest, TrailerFieldsAreBigEndianAndSignatureIsReported) {
  DiskImageLayout layout;
  layout.withSignature = false;
  // Eight different bytes reveal a wrong byte order or a field read one byte off. The offset lies
  // far outside the file, which is fine here because readUdifTrailer reports the fields without
  // checking them against the size.
  layout.propertyListOffset = 0x0102030405060708ull;
  layout.propertyListLength = 0x1122;
  ASSERT_TRUE(testbed::WriteDiskImage(path_, layout));
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  FILE* file = fopen(path_.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  std::optional<UdifTrailer> trailer = readUdifTrailer(fileno(file), st.st_size);
  // The file itself is long enough; only the size passed in is too small, so the empty result
  // comes from the size check.
  std::optional<UdifTrailer> tooShort = readUdifTrailer(fileno(file), 511);
  fclose(file);
  ASSERT_TRUE(trailer);
  EXPECT_FALSE(trailer->hasSignature);
  EXPECT_EQ(trailer->propertyListOffset, 0x0102030405060708ull);
  EXPECT_EQ(trailer->propertyListLength, 0x1122u);
  EXPECT_FALSE(tooShort);
}

TEST_F(EmbeddedProductDataTest, PayloadThatDoesNotDecodeIsNoData) {
  mounts_.AddImageMount(volume_, image_);
  // Three characters are no complete base64 group and fail. Whitespace alone decodes to nothing,
  // which counts as found with an empty text, and "e30=" decodes to the two characters "{}".
  struct Case {
    std::string text;
    bool found;
    std::string json;
  } cases[] = {{"abc", false, ""}, {"", false, ""}, {"\n\t", true, ""}, {"e30=", true, "{}"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    DiskImageLayout layout;
    layout.productDetailsText = c.text;
    ASSERT_TRUE(testbed::WriteDiskImage(image_, layout));
    std::string dmg, volume, json = "untouched";
    EXPECT_EQ(getEmbeddedJsonData("", dmg, volume, json), c.found);
    // A failed decode must leave the preset text, while a successful one replaces it even with an
    // empty result.
    EXPECT_EQ(json, c.found ? c.json : "untouched");
  }
}

}  // namespace
