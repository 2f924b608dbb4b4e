/*
 * Tests the version reader on small Mach-O, universal and ELF files assembled in memory, written
 * to a temporary directory and read back through the public entry point. The builders give a valid
 * file by default; a test then overrides a field or patches bytes at known positions, so a refusal
 * can be tied to that change. Captured log text shows which path was taken. Truncated and randomly
 * altered files probe the bounds checks, and the last test uses a real executable when objcopy is
 * available.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "nelvoutils/file_utils.h"
#include "platform/spawn.h"
#include "testbed/support/log_capture.h"
#include "testbed/support/test_support.h"

namespace NelvoUtils {
namespace {

using testsupport::LogCapture;
namespace fu = FileUtils;

std::string Plist(const std::string& version) {
  return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
         "<key>CFBundleIdentifier</key><string>com.talvo.qfx</string>" +
         (version.empty() ? "" : "<key>CFBundleVersion</key><string>" + version + "</string>") +
         "</dict></plist>";
}

// Overwrites in place and grows the buffer only when the value reaches past its end, so finished
// fixtures can be patched without moving anything.
void Put(std::string& bytes, size_t at, uint64_t value, int width, bool big = false) {
  if (bytes.size() < at + static_cast<size_t>(width))
    bytes.resize(at + static_cast<size_t>(width));
  for (int i = 0; i < width; ++i) {
    // With width 4, the first byte uses shift 0 in little-endian order and 24 in big-endian: 0x19
    // becomes 19 00 00 00 or 00 00 00 19.
    const int shift = 8 * (big ? width - 1 - i : i);
    bytes[at + static_cast<size_t>(i)] = static_cast<char>((value >> shift) & 0xFF);
  }
}
// Growing fills with NULs, which pads a short name to its 16-byte field. Names must not exceed 16
// characters, or they run into the next field.
void PutName(std::string& bytes, size_t at, const std::string& name) {
  if (bytes.size() < at + 16)
    bytes.resize(at + 16);
  bytes.replace(at, name.size(), name);
}

// A 64-bit Mach-O image: a first command to step over, then a __TEXT segment
// with a __text section and an __info_plist section holding `plist`.
struct MachO {
  std::string plist = Plist("12.3.45");
  uint32_t magic = 0xFEEDFACF;
  std::string segment = "__TEXT";
  // Left unset, this and the two fields below take the value that matches the built layout;
  // setting one makes the header lie about it.
  std::optional<uint32_t> commands = std::nullopt;
  std::optional<uint32_t> plistOffset = std::nullopt;
  std::optional<uint64_t> plistSize = std::nullopt;

  // The resulting layout is: header at 0, first command at 32, segment command at 56, section
  // headers at 128 and 208, property list at 288. The tests patch these positions directly.
  std::string Build() const {
    std::string bytes(32, '\0');
    Put(bytes, 0, magic, 4);
    Put(bytes, 16, commands.value_or(2), 4);
    // Command 1: something else, 24 bytes.
    Put(bytes, 32, 0x2, 4);
    Put(bytes, 36, 24, 4);
    bytes.resize(56);
    // Command 2: the segment with two sections.
    const size_t segmentAt = 56;
    Put(bytes, segmentAt, 0x19, 4);
    Put(bytes, segmentAt + 4, 72 + 2 * 80, 4);
    PutName(bytes, segmentAt + 8, segment);
    Put(bytes, segmentAt + 64, 2, 4);
    const size_t dataAt = segmentAt + 72 + 2 * 80;
    // Has no offset or size; it is there so the reader must step over one section before the
    // match.
    PutName(bytes, segmentAt + 72, "__text");
    const size_t section = segmentAt + 72 + 80;
    PutName(bytes, section, "__info_plist");
    PutName(bytes, section + 16, "__TEXT");
    Put(bytes, section + 40, plistSize.value_or(plist.size()), 8);
    Put(bytes, section + 48, plistOffset.value_or(static_cast<uint32_t>(dataAt)), 4);
    // Completes the second section header with zeros, so the list starts exactly at the offset
    // recorded above.
    bytes.resize(dataAt);
    return bytes + plist;
  }
};

// A universal file whose slices follow each other at 64-byte boundaries.
std::string Universal(const std::vector<std::string>& slices,
                      std::optional<uint32_t> firstOffset = std::nullopt) {
  // The records must end before the first slice at 256, which leaves room for 12 slices: 8 + 12 *
  // 20 = 248.
  std::string bytes(8 + 20 * slices.size(), '\0');
  Put(bytes, 0, 0xCAFEBABE, 4, true);
  Put(bytes, 4, slices.size(), 4, true);
  std::string body;
  size_t at = 256;
  for (size_t i = 0; i < slices.size(); ++i) {
    Put(bytes, 8 + 20 * i, 0x01000007, 4, true);
    // Overrides only the recorded offset; the slice itself stays at 256.
    Put(bytes, 8 + 20 * i + 8, i == 0 && firstOffset ? *firstOffset : at, 4, true);
    Put(bytes, 8 + 20 * i + 12, slices[i].size(), 4, true);
    // Must round as the padding loop below does, or the records would miss their slices. A
    // 300-byte slice takes 320 bytes, so the next one starts at 576.
    at += (slices[i].size() + 63) / 64 * 64;
  }
  bytes.resize(256);
  for (const std::string& slice : slices) {
    bytes += slice;
    bytes.resize((bytes.size() + 63) / 64 * 64);
  }
  return bytes;
}

// A little ELF file: null section, names, a filler, __info_plist.
std::string Elf(const std::string& plist, bool wide = true, bool big = false,
                const std::string& sectionName = "__info_plist") {
  // The explicit length keeps the embedded NULs, at which a plain C string would stop. The names
  // start at 1, 11 and 17, the offsets passed to the section calls below.
  const std::string names = std::string("\0.shstrtab\0.text\0", 17) + sectionName + '\0';
  std::string bytes(wide ? 64 : 52, '\0');
  // The literal is split because E is a hex digit and would be absorbed into the \x7f escape.
  bytes.replace(0, 4,
                "\x7f"
                "ELF");
  bytes[4] = wide ? 2 : 1;
  bytes[5] = big ? 2 : 1;
  bytes[6] = 1;
  const size_t namesAt = bytes.size();
  bytes += names;
  const size_t plistAt = bytes.size();
  bytes += plist;
  bytes.resize((bytes.size() + 7) / 8 * 8);
  const size_t table = bytes.size();
  const size_t entry = wide ? 64 : 40;
  const int word = wide ? 8 : 4;
  Put(bytes, wide ? 0x28 : 0x20, table, word, big);
  Put(bytes, wide ? 0x3A : 0x2E, entry, 2, big);
  Put(bytes, wide ? 0x3C : 0x30, 4, 2, big);
  Put(bytes, wide ? 0x3E : 0x32, 1, 2, big);
  // Adds the whole table as zeros, which also serves as the null section 0.
  bytes.resize(table + 4 * entry);
  // Uses the same class-dependent field positions as the reader.
  auto section = [&](size_t index, uint32_t name, uint32_t type, uint64_t offset, uint64_t size) {
    const size_t at = table + index * entry;
    Put(bytes, at, name, 4, big);
    Put(bytes, at + 4, type, 4, big);
    Put(bytes, at + (wide ? 0x18 : 0x10), offset, word, big);
    Put(bytes, at + (wide ? 0x20 : 0x14), size, word, big);
  };
  // Index 1 matches the names index written into the header above.
  section(1, 1, 3, namesAt, names.size());
  section(2, 11, 1, 0, 0);
  section(3, 17, 1, plistAt, plist.size());
  return bytes;
}

class LibraryVersionTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& bytes, const std::string& name = "lib") {
    testsupport::WriteFile(dir_ / name, bytes);
    return dir_ / name;
  }
  // The version read from the bytes, or none.
  std::optional<std::vector<int64_t>> Version(const std::string& bytes) {
    // Starting from -1 shows which parts the parser left alone; zeros would look like parsed
    // values.
    std::array<int64_t, 5> version = {-1, -1, -1, -1, -1};
    if (!fu::GetDynamicLibraryVersion(Write(bytes), version, nullptr))
      return std::nullopt;
    return std::vector<int64_t>(version.begin(), version.end());
  }
  testsupport::TempDir dir_;
};

// "12.3.45" sets three parts, and the last two keep the -1 given by Version.
const std::vector<int64_t> kExpected = {12, 3, 45, -1, -1};

TEST_F(LibraryVersionTest, ThinAndUniversalMachOFiles) {
  LogCapture log;
  EXPECT_EQ(Version(MachO{}.Build()), kExpected);
  EXPECT_TRUE(log.contains("Version for the dylib " + dir_ / "lib" + " successfully obtained"));

  log.clear();
  // The second slice carries version 9, so getting 12.3.45 shows that the first slice was used.
  EXPECT_EQ(Version(Universal({MachO{}.Build(), MachO{.plist = Plist("9")}.Build()})), kExpected);
  EXPECT_TRUE(log.contains(
      "Dynamic library is universal so calling the GetUniversalDynamicLibraryVersion method"));
  // Load commands and segments are logged only on the universal path, the one that walks with
  // verbose set.
  EXPECT_TRUE(log.contains("Type of load command 0x19"));
  EXPECT_TRUE(log.contains("Segment loaded: __TEXT and it contains sections: 2"));
}

TEST_F(LibraryVersionTest, FilesWithoutAReadableVersion) {
  LogCapture log;
  const std::string failure = "Error Failed to get the dylib " + dir_ / "lib" + "  version";
  // The cases stop at different stages, from the magic to the property list, yet share one final
  // message because they all end in Report.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"32-bit image", MachO{.magic = 0xFEEDFACE}.Build()},
      {"no CFBundleVersion", MachO{.plist = Plist("")}.Build()},
      {"not a property list", MachO{.plist = "garbage"}.Build()},
      {"plist outside __TEXT", MachO{.segment = "__DATA"}.Build()},
      {"no load commands", MachO{.commands = 0}.Build()},
      {"not a library", "just some text"},
  };
  for (const Case& c : cases) {
    log.clear();
    EXPECT_FALSE(Version(c.bytes).has_value()) << c.what;
    EXPECT_TRUE(log.contains(failure)) << c.what;
  }

  // A universal file judges by its first slice alone.
  log.clear();
  // The second slice is valid, so this failure shows that it is not consulted.
  EXPECT_FALSE(Version(Universal({MachO{.magic = 0xFEEDFACE}.Build(), MachO{}.Build()})));
  EXPECT_TRUE(log.contains("magic value of dylib not matched feedface"));
  EXPECT_TRUE(log.contains(failure));

  log.clear();
  std::array<int64_t, 5> version = {};
  EXPECT_FALSE(fu::GetDynamicLibraryVersion(dir_ / "missing", version, nullptr));
  EXPECT_TRUE(log.contains("Error Failed open the dylib " + dir_ / "missing" +
                           " while getting its version"));
  // An empty file opens but has nothing to map, so the mapping error is the one expected.
  EXPECT_FALSE(fu::GetDynamicLibraryVersion(Write("", "empty"), version, nullptr));
  EXPECT_TRUE(
      log.contains("Error Failed map the dylib " + dir_ / "empty" + " while getting its version"));
}

TEST_F(LibraryVersionTest, HostileOffsetsAndSizesGiveNoVersion) {
  const std::string good = MachO{}.Build();
  // The overflowing size is the subtle case: offset 288 plus 2^64 - 11 wraps to 277, which a check
  // on the sum would accept. The list above the cap lies wholly inside its file and is refused for
  // its length alone.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"plist offset past the end", MachO{.plistOffset = 0xFFFFFFF0}.Build()},
      {"plist size past the end", MachO{.plistSize = 1u << 20}.Build()},
      {"plist size overflowing", MachO{.plistSize = ~0ull - 10}.Build()},
      {"plist above the cap", MachO{.plist = std::string(2 << 20, ' ') + Plist("1")}.Build()},
      {"command count far too high", MachO{.segment = "__DATA", .commands = 0xFFFFFFFF}.Build()},
      {"slice offset past the end", Universal({good}, 0xFFFFFF00)},
      {"slice offset at the end", Universal({good}, 256 + static_cast<uint32_t>(good.size()))},
      {"universal header only", std::string("\xca\xfe\xba\xbe\0\0\0\1", 8)},
  };
  for (const Case& c : cases)
    EXPECT_FALSE(Version(c.bytes).has_value()) << c.what;

  // A command whose size runs past the end, or is zero, ends the walk.
  std::string zero = good;
  // Position 36 is the size of the first command. Zero would keep the walk on the same command
  // until the count ran out.
  Put(zero, 36, 0, 4);
  EXPECT_FALSE(Version(zero).has_value());
  std::string huge = good;
  Put(huge, 36, 0xFFFFFFF8, 4);
  EXPECT_FALSE(Version(huge).has_value());
  // Only the section headers the command holds are read.
  std::string sections = good;
  // Position 120 is the segment's section count. The claim is absurd, but the match is the second
  // header, which the command does hold.
  Put(sections, 56 + 64, 0xFFFFFFFF, 4);
  EXPECT_EQ(Version(sections), kExpected);
  std::string shortCommand = good;
  // The command now ends at 56 + 152 = 208, just where the second section header begins.
  Put(shortCommand, 56 + 4, 72 + 80, 4);  // holds __text only
  EXPECT_FALSE(Version(shortCommand).has_value());
}

TEST_F(LibraryVersionTest, TruncatedAndScrambledFilesNeverCrash) {
  const std::vector<std::string> fixtures = {MachO{}.Build(), Universal({MachO{}.Build()}),
                                             Elf(Plist("1.2"))};
  for (const std::string& fixture : fixtures) {
    for (size_t length = 0; length < fixture.size(); ++length) {
      std::optional<std::vector<int64_t>> version = Version(fixture.substr(0, length));
      // Only a cut into the trailing padding may still read.
      if (version) {
        // Only the universal fixture ends in padding, at most 63 bytes of it; losing those zeros
        // leaves the slice whole.
        EXPECT_GT(length, fixture.size() - 64) << length;
      }
    }
  }
  // A fixed seed makes a failing round repeatable.
  std::mt19937 random(12345);
  for (int round = 0; round < 300; ++round) {
    // Cycles through the three fixtures, 100 rounds for each.
    std::string bytes = fixtures[static_cast<size_t>(round) % fixtures.size()];
    for (int flips = 0; flips < 8; ++flips)
      bytes[random() % bytes.size()] = static_cast<char>(random());
    Version(bytes);  // any answer, but no crash (the sanitizer build watches)
  }
}

TEST_F(LibraryVersionTest, ElfLibrariesCarryTheListInASection) {
  EXPECT_EQ(Version(Elf(Plist("12.3.45"))), kExpected);
  EXPECT_EQ(Version(Elf(Plist("12.3.45"), false, true)), kExpected);  // 32-bit, big-endian
  EXPECT_FALSE(Version(Elf(Plist("12.3.45"), true, false, "__other")));
  EXPECT_FALSE(Version(Elf(Plist(""))));

  std::string elf = Elf(Plist("1"));
  std::string pastEnd = elf;
  // With four 64-byte entries the end of the table would wrap to exactly 0, so a check on the sum
  // would pass; the offset alone must be refused.
  Put(pastEnd, 0x28, 0xFFFFFFFFFFFFFF00ull, 8);  // section table offset
  EXPECT_FALSE(Version(pastEnd));
  std::string badNames = elf;
  // The table has four sections, so 3 is the last valid index.
  Put(badNames, 0x3E, 9, 2);  // names section index beyond the table
  EXPECT_FALSE(Version(badNames));
  std::string manySections = elf;
  // 65535 entries of 64 bytes need about 4 MB, far more than this file has.
  Put(manySections, 0x3C, 0xFFFF, 2);
  EXPECT_FALSE(Version(manySections));
}

TEST_F(LibraryVersionTest, RealElfFileWithTheSectionAdded) {
  const std::string objcopy = "/usr/bin/objcopy";
  if (access(objcopy.c_str(), X_OK) != 0 || access("/bin/true", R_OK) != 0)
    GTEST_SKIP() << "objcopy is not installed";
  testsupport::WriteFile(dir_ / "Info.plist", Plist("3.14.15.92.65"));
  // Writes the result to a new file, so the system's executable is only read.
  auto exit = platform::RunProcess({objcopy, "--add-section", "__info_plist=" + dir_ / "Info.plist",
                                    "/bin/true", dir_ / "libreal.so"});
  ASSERT_TRUE(exit && exit->Succeeded());
  std::array<int64_t, 5> version = {};
  ASSERT_TRUE(fu::GetDynamicLibraryVersion(dir_ / "libreal.so", version, nullptr));
  // Five parts fill the whole array, unlike the built fixtures.
  EXPECT_EQ(std::vector<int64_t>(version.begin(), version.end()),
            (std::vector<int64_t>{3, 14, 15, 92, 65}));
  // The untouched executable gives no version, so the one above came from the added section.
  EXPECT_FALSE(fu::GetDynamicLibraryVersion("/bin/true", version, nullptr));
}

}  // namespace
}  // namespace NelvoUtils
