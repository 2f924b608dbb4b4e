/*
 * Checks the rules for archive entry names, link targets and permission bits, then the readers of
 * AppleDouble metadata and of the ZIP central directory offset. The rules are tested with tables
 * of cases, link creation on a real folder. The two readers are given an intact input and damaged
 * copies of it, each damaged at a chosen byte or length.
 */
#include "pdm/archive_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "pdm/zip_directory.h"
#include "platform/apple_double.h"
#include "platform/unique_fd.h"
#include "testbed/fixtures/zip_builder.h"
#include "testbed/support/test_support.h"

namespace talvo {
namespace PackageDownloadManager {
namespace {

using platform::UniqueFd;
using testsupport::Inspect;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

TEST(ArchivePathsTest, EntryNamesMustStayInsideTheDestination) {
  // After normalising, the ".." stands as a component of its own, which is how IsSafeEntryName can
  // see it.
  EXPECT_EQ(NormalizeEntryName("a\\b\\..\\c"), "a/b/../c");
  struct Case {
    const char* name;
    bool safe;
  } cases[] = {
      {"a/b.txt", true},
      {"a//b/./c", true},
      {"dir/", true},
      {"..a/b..", true},
      {"../x", false},
      {"/abs", false},
      {"a/../../x", false},
      {"a/..", false},
      {"..", false},
      {"", false},
      {"__MACOSX/../._x", false},
  };
  // Only a whole ".." component counts, so `..a/b..` passes. `a/..` fails although it would
  // resolve to the destination itself.
  for (const Case& c : cases)
    EXPECT_EQ(IsSafeEntryName(c.name), c.safe) << c.name;
}

TEST(ArchivePathsTest, LinkTargetsMayClimbOnlyToTheDestination) {
  struct Case {
    const char* link;
    const char* target;
    bool safe;
  } cases[] = {
      {"Current", "A", true},
      {"Fw/Resources", "Versions/Current/Resources", true},
      {"a/b/l", "../../x", true},
      {"a/b/l", "../../../x", false},
      {"l", "..", false},
      {"a/l", "../x/../..", false},  // a climb after a descent could pass through a link
      {"a/l", "/etc/passwd", false},
      {"a/l", "", false},
      {"../l", "x", false},
      {"a/l", "./b/./c", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsSafeLinkTarget(c.link, c.target), c.safe) << c.link << " -> " << c.target;
}

TEST(ArchivePathsTest, LinksAreMadeOnlyWithTargetsInsideTheDestination) {
  TempDir dir;
  WriteFile(dir / "root/file", "in");
  UniqueFd root(open((dir / "root").c_str(), O_RDONLY | O_DIRECTORY));
  // The folders `a/b` do not exist yet and are made along with the link. Two climbs from them
  // reach the root, so reading the link gives the text of `file`.
  EXPECT_TRUE(CreateLinkBeneath(root.get(), "a/b/up", "../../file"));
  EXPECT_EQ(ReadFile(dir / "root/a/b/up"), "in");
  // `a/x` does not exist: a target is judged by where it points, not by whether anything is there.
  EXPECT_TRUE(CreateLinkBeneath(root.get(), "a/b/up", "../x"));  // replaces the first
  // The link is one folder deep and the target climbs two, so it is refused with EPERM and nothing
  // is created.
  EXPECT_FALSE(CreateLinkBeneath(root.get(), "a/esc", "../../outside"));
  EXPECT_EQ(errno, EPERM);
  EXPECT_FALSE(Inspect(dir / "root/a/esc").exists);
}

// Read and execute bits stay; set-id, sticky and write for others never; write
// for the group only where the destination is a user's own.
TEST(ArchivePathsTest, PermissionBitsAnArchiveMaySet) {
  // The expected values follow from the masks: 0100666 & 0755 is 0644 and 0100666 & 0775 is 0664.
  // The file type bits at the front are masked away as well.
  struct Case {
    uint64_t mode;
    mode_t rootTree, userTree;
  } cases[] = {
      {0107755, 0755, 0755}, {0100777, 0755, 0775}, {0100666, 0644, 0664}, {0102775, 0755, 0775},
      {0100700, 0700, 0700}, {0100555, 0555, 0555}, {0100002, 0000, 0000}, {041777, 0755, 0775},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SafePermissionBits(c.mode), c.rootTree) << std::oct << c.mode;
    EXPECT_EQ(SafePermissionBits(c.mode, true), c.userTree) << std::oct << c.mode;
  }
}

TEST(ArchivePathsTest, CutOrInflatedAppleDoubleDataIsRefused) {
  TempDir dir;
  std::string data = testbed::AppleDoubleWithAttributes({{"tag", "value"}});
  WriteFile(dir / "target", "");
  UniqueFd target(open((dir / "target").c_str(), O_RDONLY));
  std::string inflated = data;
  // Counting back over the 5 bytes of "value" and the 16 of its entry reaches the high byte of the
  // big-endian offset.
  inflated[data.size() - 5 - 16] = 0x7f;  // the value's offset now points far beyond the data
  for (const std::string& bad : {data.substr(0, 20), data.substr(0, data.size() - 2), inflated}) {
    WriteFile(dir / "meta", bad);
    UniqueFd meta(open((dir / "meta").c_str(), O_RDONLY));
    std::string error;
    EXPECT_EQ(platform::UnpackAppleDouble(meta.get(), target.get(), error),
              platform::AppleDoubleResult::kFailed);
    EXPECT_FALSE(error.empty());
  }
  // The undamaged data is applied to the same target last. The attribute `tag` is then readable as
  // `user.tag`, and 5 is the length of "value".
  WriteFile(dir / "meta", data);
  UniqueFd meta(open((dir / "meta").c_str(), O_RDONLY));
  std::string error;
  EXPECT_EQ(platform::UnpackAppleDouble(meta.get(), target.get(), error),
            platform::AppleDoubleResult::kApplied);
  char value[16] = {};
  EXPECT_EQ(fgetxattr(target.get(), "user.tag", value, sizeof value), 5);
}

// Moves the archive's central directory offset into a ZIP64 end record.
std::string WithZip64End(const std::string& zip) {
  // The end record is 22 bytes long when the archive has no comment, so this helper suits only
  // such archives.
  size_t end = zip.size() - 22;
  auto little = [](uint64_t value, int size) {
    std::string bytes;
    for (int i = 0; i < size; ++i)
      bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    return bytes;
  };
  // ZIP numbers are little-endian, so reading starts from the highest byte and shifts the earlier
  // ones up.
  auto read = [&](size_t at, int size) {
    uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i)
      value = (value << 8) | static_cast<uint8_t>(zip[at + i]);
    return value;
  };
  uint64_t entries = read(end + 10, 2), size = read(end + 12, 4), start = read(end + 16, 4);
  // 44 is the size of the record after its first 12 bytes, the signature and this size field: 56 -
  // 12.
  std::string record = little(0x06064b50, 4) + little(44, 8) + little(45, 2) + little(45, 2) +
                       little(0, 4) + little(0, 4) + little(entries, 8) + little(entries, 8) +
                       little(size, 8) + little(start, 8);
  // The locator gives `end` as the record's position, because the record is inserted where the
  // plain end record used to start.
  std::string locator = little(0x07064b50, 4) + little(0, 4) + little(end, 8) + little(1, 4);
  std::string plainEnd = zip.substr(end);
  // All ones in the 32-bit offset field tells a reader to take the offset from the ZIP64 record.
  plainEnd.replace(16, 4, little(0xffffffff, 4));
  return zip.substr(0, end) + record + locator + plainEnd;
}

TEST(ZipDirectoryTest, CentralDirectoryOffsetComesFromTheEndRecordsWithEveryOffsetChecked) {
  TempDir dir;
  ASSERT_TRUE(testbed::ZipBuilder().File("a", "alpha").File("b", "beta").Write(dir / "p.zip"));
  std::string zip = ReadFile(dir / "p.zip");
  uint64_t offset = 0;
  ASSERT_TRUE(ReadCentralDirectoryOffset(dir / "p.zip", offset));
  EXPECT_EQ(zip.compare(offset, 4, "PK\x01\x02"), 0);

  WriteFile(dir / "z64.zip", WithZip64End(zip));
  uint64_t offset64 = 0;
  ASSERT_TRUE(ReadCentralDirectoryOffset(dir / "z64.zip", offset64));
  // The new records come after the central directory, which therefore has not moved.
  EXPECT_EQ(offset64, offset);

  std::string beyond = zip;
  // Byte 19 is the highest of the four offset bytes at 16, so 0x40 adds about 1 GiB to the offset.
  beyond[zip.size() - 22 + 19] = 0x40;  // the offset now lies past the end record
  std::string deferredWithoutLocator = zip;
  deferredWithoutLocator.replace(zip.size() - 22 + 16, 4, "\xff\xff\xff\xff");
  // The damaged copies are an end record one byte short, a file too small to hold one, an offset
  // out of range, and a deferred offset with no ZIP64 locator to supply it.
  for (const std::string& bad :
       {zip.substr(0, zip.size() - 1), zip.substr(0, 10), beyond, deferredWithoutLocator}) {
    WriteFile(dir / "bad.zip", bad);
    EXPECT_FALSE(ReadCentralDirectoryOffset(dir / "bad.zip", offset));
  }
  EXPECT_FALSE(ReadCentralDirectoryOffset(dir / "missing.zip", offset));
}

}  // namespace
}  // namespace PackageDownloadManager
}  // namespace talvo
