#include "pdm/unzip_handler.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "nelvoutils/log_levels.h"
#include "platform/machine_names.h"
#include "platform/timing.h"
#include "testbed/fixtures/zip_builder.h"
#include "testbed/support/log_capture.h"
#include "testbed/support/test_support.h"

namespace talvo {
namespace PackageDownloadManager {
namespace {

using testbed::ZipBuilder;
using testsupport::Inspect;
using testsupport::LogCapture;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

struct Call {
  int32_t kind;
  uint64_t bytes;
  std::string entry, path;
  bool directory;
};

// Records every progress call and answers through `answer`.
struct Recorder {
  std::vector<Call> calls;
  std::function<int32_t(const Call&)> answer = [](const Call&) { return 0; };

  static int32_t Callback(UnzipProgressInfo* info) {
    auto* self = static_cast<Recorder*>(info->userData);
    Call call{info->kind, info->bytes, info->entryName ? info->entryName : "",
              info->destinationPath ? info->destinationPath : "", info->isDirectory != 0};
    self->calls.push_back(call);
    return self->answer(call);
  }
  uint64_t bytes() const {
    uint64_t total = 0;
    for (const Call& call : calls)
      total += call.kind == kUnzipBytesWritten ? call.bytes : 0;
    return total;
  }
};

std::string Pattern(size_t size) {
  std::string data(size, '\0');
  uint32_t state = 12345;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1103515245 + 12345;
    // Half noise, half runs: compressible but not trivially.
    data[i] = (i / 512) % 2 ? static_cast<char>(state >> 24) : static_cast<char>('a' + i % 7);
  }
  return data;
}

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..")
        names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool LoggedContaining(const std::string& text) {
  for (const auto& line : LogCapture::snapshot()) {
    if (line.message.find(text) != std::string::npos)
      return true;
  }
  return false;
}

std::string Attribute(const std::string& path, const std::string& name) {
  char value[256];
  ssize_t size = lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
  return size < 0 ? "<none>" : std::string(value, static_cast<size_t>(size));
}

// Empty files and folders: they make no bytes, but a name each.
ZipBuilder ManyEmptyEntries(int count) {
  ZipBuilder archive;
  for (int i = 0; i < count; ++i) {
    if (i % 2)
      archive.Folder("d" + std::to_string(i) + "/");
    else
      archive.File("f" + std::to_string(i), "");
  }
  return archive;
}

class UnzipHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::Timing::SetScaleForTesting(0.01); }
  void TearDown() override {
    platform::Timing::SetScaleForTesting(1);
    UnzipHandler::SetMaxLzma2EntrySize(uint64_t{1} << 30);
    UnzipHandler::SetDefaultLimits(ExtractionLimits());
  }

  bool Extract(const std::string& archive, const std::string& destination,
               Recorder* recorder = nullptr, bool junkPaths = false) {
    UnzipHandler handler;
    if (recorder)
      handler.setProgressCallback(&Recorder::Callback, recorder);
    return handler.extractZip(archive, destination, junkPaths, -1);
  }

  TempDir dir_;
  LogCapture log_;
};

TEST_F(UnzipHandlerTest, EntriesModesAndLinksAreMadeWithLinksLast) {
  std::string big = Pattern(300000);
  ASSERT_TRUE(ZipBuilder()
                  .Folder("pkg/", 040750)
                  .Link("pkg/current", "data/late.txt")
                  .File("pkg/tool", "#!/bin/sh\n", 0104755)
                  .Folder("pkg/shared/", 041777)
                  .File("pkg/big.bin", big, 0100640, ZipBuilder::Method::kDeflated)
                  .File("pkg/plain.txt", "stored", 0100600, ZipBuilder::Method::kStored)
                  .File("pkg/nomode.txt", "n", 0)
                  .File("pkg/data/late.txt", "late", 0100604)
                  .Write(dir_ / "pkg.zip"));
  Recorder recorder;
  ASSERT_TRUE(Extract(dir_ / "pkg.zip", dir_ / "out", &recorder));

  std::string out = dir_ / "out/pkg";
  EXPECT_EQ(ReadFile(out + "/big.bin"), big);
  EXPECT_EQ(ReadFile(out + "/plain.txt"), "stored");
  EXPECT_EQ(Inspect(out).mode, 0750u);
  EXPECT_EQ(Inspect(out + "/big.bin").mode, 0640u);
  EXPECT_EQ(Inspect(out + "/plain.txt").mode, 0600u);
  // Set-id and sticky bits never come from an archive (modes in full: ArchiveModes... below).
  EXPECT_EQ(Inspect(out + "/tool").mode, 0755u);
  EXPECT_EQ(Inspect(out + "/shared").mode, 0755u);
  // A file without a recorded mode keeps the one it was made with.
  EXPECT_EQ(
      Inspect(out + "/nomode.txt").mode, 0666u & ~[] {
        mode_t mask = umask(0);
        umask(mask);
        return mask;
      }());
  // The link points at a file that came later, and its mode leaves the target alone.
  EXPECT_TRUE(Inspect(out + "/current").is_link);
  EXPECT_EQ(ReadFile(out + "/current"), "late");
  EXPECT_EQ(Inspect(out + "/data/late.txt").mode, 0604u);

  EXPECT_EQ(recorder.bytes(), big.size() + 10 + 6 + 1 + 4);
  ASSERT_FALSE(recorder.calls.empty());
  const Call& last = recorder.calls.back();
  EXPECT_EQ(last.kind, kUnzipEntryDone);
  EXPECT_EQ(last.entry, "pkg/current");
  EXPECT_EQ(last.path, out + "/current");
  EXPECT_EQ(recorder.calls.front().kind, kUnzipEntryDone);
  EXPECT_TRUE(recorder.calls.front().directory);
  for (const Call& call : recorder.calls) {
    if (call.kind == kUnzipBytesWritten) {
      EXPECT_TRUE(call.entry.empty() && call.path.empty());
    }
  }
}

TEST_F(UnzipHandlerTest, CallbackSkipsAnEntryOrAbortsTheExtraction) {
  ASSERT_TRUE(ZipBuilder()
                  .File("a.txt", "a")
                  .File("skip.txt", "s")
                  .Link("l", "a.txt")
                  .File("c.txt", "c")
                  .Write(dir_ / "pkg.zip"));
  Recorder skipper;
  skipper.answer = [](const Call& call) {
    return call.kind == kUnzipEntryStarting && call.entry == "skip.txt" ? 2 : 0;
  };
  ASSERT_TRUE(Extract(dir_ / "pkg.zip", dir_ / "skipped", &skipper));
  EXPECT_EQ(Names(dir_ / "skipped"), (std::vector<std::string>{"a.txt", "c.txt", "l"}));

  Recorder aborter;
  aborter.answer = [](const Call& call) {
    return call.kind == kUnzipEntryStarting && call.entry == "c.txt" ? 1 : 0;
  };
  EXPECT_FALSE(Extract(dir_ / "pkg.zip", dir_ / "aborted", &aborter));
  // The files before stay; the link, due last, is never made.
  EXPECT_EQ(Names(dir_ / "aborted"), (std::vector<std::string>{"a.txt", "skip.txt"}));

  Recorder dataAborter;
  dataAborter.answer = [](const Call& call) { return call.kind == kUnzipBytesWritten ? 5 : 0; };
  EXPECT_FALSE(Extract(dir_ / "pkg.zip", dir_ / "data-aborted", &dataAborter));
}

TEST_F(UnzipHandlerTest, JunkPathsDefaultDestinationAndFolderOnlyArchives) {
  WriteFile(dir_ / "x/y/.keep", "");
  ASSERT_TRUE(ZipBuilder().Folder("a/").File("a/b/c.txt", "c").Write(dir_ / "x/y/pkg.zip"));
  ASSERT_TRUE(Extract(dir_ / "x/y/pkg.zip", dir_ / "junk", nullptr, true));
  EXPECT_EQ(Names(dir_ / "junk"), (std::vector<std::string>{"c.txt"}));

  ASSERT_TRUE(Extract(dir_ / "x/y/pkg.zip", ""));
  EXPECT_EQ(ReadFile(dir_ / "x/y/pkg/a/b/c.txt"), "c");

  ASSERT_TRUE(ZipBuilder().Folder("f/", 040700).Folder("f/g/", 040711).Write(dir_ / "f.zip"));
  ASSERT_TRUE(Extract(dir_ / "f.zip", dir_ / "folders"));
  EXPECT_EQ(Inspect(dir_ / "folders/f").mode, 0700u);
  EXPECT_EQ(Inspect(dir_ / "folders/f/g").mode, 0711u);

  // The zip reader refuses to open an archive without entries: a failure, never
  // an empty success.
  ASSERT_TRUE(ZipBuilder().Write(dir_ / "empty.zip"));
  EXPECT_FALSE(Extract(dir_ / "empty.zip", dir_ / "empty"));
}

TEST_F(UnzipHandlerTest, NamesAndLinksLeavingTheDestinationAreRefusedBeforeAnythingIsMade) {
  struct Case {
    const char* label;
    ZipBuilder archive;
  } cases[] = {
      {"dot-dot", ZipBuilder().File("../x", "evil")},
      {"absolute", ZipBuilder().File("/abs", "evil")},
      {"backslashes", ZipBuilder().File("a\\..\\..\\x", "evil")},
      {"apple-double folder", ZipBuilder().File("__MACOSX/../._x", "evil")},
      {"escaping link", ZipBuilder().Link("inner/l", "../../x")},
      {"absolute link", ZipBuilder().Link("l", "/etc/passwd")},
      {"junk-path dot-dot", ZipBuilder().File("a/..", "evil")},
  };
  for (Case& c : cases) {
    TempDir root;
    ASSERT_TRUE(c.archive.File("after.txt", "after").Write(root / "pkg.zip"));
    EXPECT_FALSE(Extract(root / "pkg.zip", root / "dest/out")) << c.label;
    // The destination the refused archive made goes too.
    EXPECT_EQ(Names(root / "dest"), std::vector<std::string>{}) << c.label;
    EXPECT_EQ(Names(root.path()), (std::vector<std::string>{"dest", "pkg.zip"})) << c.label;
  }
}

TEST_F(UnzipHandlerTest, NothingIsWrittenThroughALinkAlreadyInTheDestination) {
  WriteFile(dir_ / "outside/target.txt", "keep");
  WriteFile(dir_ / "out/.keep", "");
  ASSERT_EQ(symlink((dir_ / "outside/target.txt").c_str(), (dir_ / "out/f.txt").c_str()), 0);
  ASSERT_EQ(symlink((dir_ / "outside").c_str(), (dir_ / "out/sub").c_str()), 0);

  ASSERT_TRUE(ZipBuilder().File("f.txt", "new").Write(dir_ / "file.zip"));
  ASSERT_TRUE(Extract(dir_ / "file.zip", dir_ / "out"));
  EXPECT_FALSE(Inspect(dir_ / "out/f.txt").is_link);
  EXPECT_EQ(ReadFile(dir_ / "out/f.txt"), "new");
  EXPECT_EQ(ReadFile(dir_ / "outside/target.txt"), "keep");

  ASSERT_TRUE(ZipBuilder().File("sub/x.txt", "evil").Write(dir_ / "folder.zip"));
  EXPECT_FALSE(Extract(dir_ / "folder.zip", dir_ / "out"));
  ASSERT_TRUE(
      ZipBuilder()
          .File("__MACOSX/sub/._target.txt", testbed::AppleDoubleWithAttributes({{"k", "v"}}))
          .Write(dir_ / "meta.zip"));
  EXPECT_FALSE(Extract(dir_ / "meta.zip", dir_ / "out"));
  EXPECT_EQ(Names(dir_ / "outside"), (std::vector<std::string>{"target.txt"}));
  EXPECT_EQ(Attribute(dir_ / "outside/target.txt", "user.k"), "<none>");
}

TEST_F(UnzipHandlerTest, AppleDoubleEntriesBecomeUserAttributesWithoutTemporaryFiles) {
  std::string meta = testbed::AppleDoubleWithAttributes(
      {{"com.example.tag", "blue"}, {"com.apple.acl.text", "!#acl 1"}, {"x", "y"}});
  ASSERT_TRUE(ZipBuilder()
                  .File("docs/kept.txt", "kept")
                  .File("__MACOSX/docs/._kept.txt", meta)
                  .File("__MACOSX/docs/._readme.txt", meta)
                  .File("__MACOSX/docs/notes.txt", "tool metadata")
                  .Write(dir_ / "pkg.zip"));
  ASSERT_TRUE(Extract(dir_ / "pkg.zip", dir_ / "out"));
  EXPECT_EQ(ReadFile(dir_ / "out/docs/kept.txt"), "kept");
  EXPECT_EQ(Attribute(dir_ / "out/docs/kept.txt", "user.com.example.tag"), "blue");
  EXPECT_EQ(Attribute(dir_ / "out/docs/kept.txt", "user.x"), "y");
  EXPECT_EQ(Attribute(dir_ / "out/docs/kept.txt", "user.com.apple.acl.text"), "<none>");
  // The file it describes is made empty when the archive lacks it.
  EXPECT_EQ(ReadFile(dir_ / "out/docs/readme.txt"), "");
  EXPECT_EQ(Attribute(dir_ / "out/docs/readme.txt", "user.com.example.tag"), "blue");
  EXPECT_EQ(Names(dir_ / "out"), (std::vector<std::string>{"docs"}));
  EXPECT_EQ(Names(dir_ / "out/docs"), (std::vector<std::string>{"kept.txt", "readme.txt"}));
  // Nothing is left in the temporary folder.
  EXPECT_EQ(Names(platform::MachineWideName("/tmp")), std::vector<std::string>{});

  ASSERT_TRUE(ZipBuilder().File("__MACOSX/._bad", "not apple double data").Write(dir_ / "bad.zip"));
  EXPECT_FALSE(Extract(dir_ / "bad.zip", dir_ / "bad"));
  EXPECT_EQ(Names(platform::MachineWideName("/tmp")), std::vector<std::string>{});
}

TEST_F(UnzipHandlerTest, Lzma2EntriesDecodeInFull) {
  std::string data = Pattern(200000);
  ASSERT_TRUE(ZipBuilder()
                  .Lzma2File("pkg/data.bin", data, 0100644)
                  .Lzma2File("pkg/empty", "", 0100644)
                  .Folder("pkg/sub/")
                  .Write(dir_ / "pkg.zip"));
  UnzipHandler handler;
  Recorder recorder;
  handler.setProgressCallback(&Recorder::Callback, &recorder);
  handler.setEntryCoding(kEntryCodingLzma2);
  ASSERT_TRUE(handler.openZip(dir_ / "pkg.zip"));
  ASSERT_TRUE(handler.extractAll(dir_ / "out", false, -1));
  EXPECT_EQ(ReadFile(dir_ / "out/pkg/data.bin"), data);
  EXPECT_EQ(ReadFile(dir_ / "out/pkg/empty"), "");
  EXPECT_EQ(recorder.bytes(), data.size());
  EXPECT_TRUE(Inspect(dir_ / "out/pkg/sub").is_dir);
}

TEST_F(UnzipHandlerTest, DamagedLzma2EntriesFailWithoutHanging) {
  std::string data = Pattern(100000);
  std::string negative = "-5", letters = "12ab", small = "1000", none = "";
  std::string fifty = "50000", hundred = "100";
  struct Case {
    const char* label;
    ZipBuilder archive;
    const char* message;
  } cases[] = {
      {"truncated stream", ZipBuilder().Lzma2File("d", data, 0100644, nullptr, 7),
       "some error for file d"},
      {"negative size", ZipBuilder().Lzma2File("d", data, 0100644, &negative),
       "Failed to allocate buffer for file d of size 0"},
      {"not a number", ZipBuilder().Lzma2File("d", data, 0100644, &letters),
       "Failed to allocate buffer for file d of size 0"},
      {"above the limit", ZipBuilder().Lzma2File("d", data, 0100644),
       "Failed to allocate buffer for file d of size 100000"},
      {"size too small", ZipBuilder().Lzma2File("d", data, 0100644, &small),
       "some error for file d"},
      {"declares more than it decodes to",
       ZipBuilder().Lzma2File("d", data.substr(0, 100), 0100644, &fifty),
       "The data of d decodes to 100 bytes, not the 50000 bytes it declares"},
      {"decodes to more than it declares (within the slack)",
       ZipBuilder().Lzma2File("d", data.substr(0, 50000), 0100644, &hundred),
       "The data of d decodes to 50000 bytes, not the 100 bytes it declares"},
      {"no extra field",
       ZipBuilder().Raw("d", "\x18\x00", 0100644, none, ZipBuilder::Method::kStored),
       "Failed to get extra local size for file d"},
      {"bad property",
       ZipBuilder().Raw("d", std::string("\x29\x00", 2), 0100644, "1", ZipBuilder::Method::kStored),
       "Failed to start decoding file d"},
      {"garbage stream",
       ZipBuilder().Raw("d", "\x18garbage-garbage", 0100644, "100", ZipBuilder::Method::kDeflated),
       "some error for file d"},
  };
  for (Case& c : cases) {
    TempDir root;
    ASSERT_TRUE(c.archive.Write(root / "pkg.zip")) << c.label;
    LogCapture::clear();
    UnzipHandler handler;
    handler.setEntryCoding(kEntryCodingLzma2);
    UnzipHandler::SetMaxLzma2EntrySize(std::string(c.label) == "above the limit" ? 99999 : 1 << 20);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(handler.extractZip(root / "pkg.zip", root / "out", false, -1)) << c.label;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.label;
    EXPECT_TRUE(LogCapture::contains(c.message)) << c.label;
  }
}

TEST_F(UnzipHandlerTest, TruncatedOrDamagedArchivesFailCleanly) {
  std::string data = Pattern(200000);
  ASSERT_TRUE(ZipBuilder()
                  .File("a.bin", data)
                  .File("b.txt", "bee", 0100644, ZipBuilder::Method::kStored)
                  .Write(dir_ / "pkg.zip"));
  std::string whole = ReadFile(dir_ / "pkg.zip");
  for (size_t cut : {whole.size() / 2, whole.size() - 10, size_t{30}}) {
    WriteFile(dir_ / "cut.zip", whole.substr(0, cut));
    EXPECT_FALSE(Extract(dir_ / "cut.zip", dir_ / "cut")) << cut;
  }
  // A deflated entry whose data was changed: its checksum no longer matches.
  // Nothing the refused archive made is left: not the destination it made, not
  // the entries it wrote into one that was there (what was there stays).
  std::string damaged = whole;
  damaged[5000] ^= 0x55;
  damaged[5001] ^= 0x55;
  WriteFile(dir_ / "damaged.zip", damaged);
  EXPECT_FALSE(Extract(dir_ / "damaged.zip", dir_ / "damaged"));
  EXPECT_FALSE(Inspect(dir_ / "damaged").exists);
  ASSERT_TRUE(ZipBuilder()
                  .Folder("new/")
                  .File("new/first.txt", "first")
                  .File("kept/second.txt", "second")
                  .Link("new/link", "first.txt")
                  .File("a.bin", data, 0100644, ZipBuilder::Method::kStored)
                  .Write(dir_ / "late.zip"));
  std::string late = ReadFile(dir_ / "late.zip");
  const size_t lateData = late.find(data.substr(0, 64));
  ASSERT_NE(lateData, std::string::npos);
  late[lateData + 100] ^= 0x55;  // the last entry's checksum fails
  WriteFile(dir_ / "late.zip", late);
  WriteFile(dir_ / "existing/kept/mine.txt", "mine");
  EXPECT_FALSE(Extract(dir_ / "late.zip", dir_ / "existing"));
  EXPECT_EQ(Names(dir_ / "existing"), (std::vector<std::string>{"kept"}));
  EXPECT_EQ(Names(dir_ / "existing/kept"), (std::vector<std::string>{"mine.txt"}));
  // An entry whose records declare more than its stream holds, with a checksum
  // that matches neither: the stream's end comes before the declared size, so
  // the reader never compares the checksum; the length gives it away.
  std::string longer = whole;
  for (const char* signature : {"PK\x03\x04", "PK\x01\x02"}) {
    const size_t record = longer.find(signature);
    ASSERT_NE(record, std::string::npos);
    const bool local = signature[2] == '\x03';
    const size_t crcAt = record + (local ? 14 : 16), sizeAt = record + (local ? 22 : 24);
    longer.replace(crcAt, 4, "\x01\x02\x03\x04");
    const uint32_t declared = static_cast<uint32_t>(data.size() + 1000);
    for (int i = 0; i < 4; ++i)
      longer[sizeAt + i] = static_cast<char>((declared >> (8 * i)) & 0xff);
  }
  WriteFile(dir_ / "longer.zip", longer);
  LogCapture::clear();
  EXPECT_FALSE(Extract(dir_ / "longer.zip", dir_ / "longer"));
  EXPECT_TRUE(
      LogCapture::contains("The data of a.bin is 200000 bytes, not the 201000 bytes it "
                           "declares"));
  // A stored entry changed by one byte.
  std::string stored = whole;
  size_t bee = stored.rfind("bee");
  ASSERT_NE(bee, std::string::npos);
  stored[bee] = 'B';
  WriteFile(dir_ / "stored.zip", stored);
  EXPECT_FALSE(Extract(dir_ / "stored.zip", dir_ / "stored"));
  EXPECT_TRUE(LogCapture::contains("The data of b.txt does not match its checksum"));
}

// Extracted as root into a tree root owns, nothing is writable by others or
// by the group; in a user's own folder the group keeps its write bit. Read and
// execute bits stay.
TEST_F(UnzipHandlerTest, ArchiveModesLoseSetIdStickyAndOthersWrite) {
  struct Case {
    const char* name;
    uint32_t mode;
    mode_t rootOwned, userOwned;
  } cases[] = {
      {"all.bin", 0100777, 0755, 0775},     {"shared.txt", 0100666, 0644, 0664},
      {"setuid", 0104755, 0755, 0755},      {"setgid", 0102775, 0755, 0775},
      {"tool", 0100755, 0755, 0755},        {"private", 0100700, 0700, 0700},
      {"others-only", 0100602, 0600, 0600}, {"open/", 040777, 0755, 0775},
      {"sticky/", 041777, 0755, 0775},      {"group/", 042770, 0750, 0770},
  };
  ZipBuilder archive;
  for (const Case& c : cases) {
    if (std::string(c.name).back() == '/')
      archive.Folder(c.name, c.mode);
    else
      archive.File(c.name, "x", c.mode);
  }
  ASSERT_TRUE(archive.Write(dir_ / "pkg.zip"));
  const bool root = geteuid() == 0;
  for (bool userOwned : {false, true}) {
    if (!root && !userOwned)
      continue;  // only root extracts into a tree root owns
    const std::string out = dir_ / (userOwned ? "user" : "root");
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    if (root && userOwned) {
      ASSERT_EQ(chown(out.c_str(), 1000, 1000), 0);
    }
    ASSERT_TRUE(Extract(dir_ / "pkg.zip", out));
    for (const Case& c : cases) {
      std::string path = out + "/" + c.name;
      if (path.back() == '/')
        path.pop_back();
      EXPECT_EQ(Inspect(path).mode, userOwned ? c.userOwned : c.rootOwned)
          << c.name << (userOwned ? " in a user's folder" : " in root's");
    }
  }
}

// A small archive that inflates past its limits is refused with a clear error
// while it inflates, whatever sizes it declares, and what it made is removed.
TEST_F(UnzipHandlerTest, ArchivesThatInflatePastTheirLimitsAreRefusedAndRemoved) {
  const std::string zeros(3 << 20, '\0');  // deflates about a thousandfold
  std::string lzmaSize = "5000000";
  struct Case {
    const char* label;
    ZipBuilder archive;
    ExtractionLimits limits;
    bool lzma2;
    const char* message;
  } cases[] = {
      {"bomb (ratio of an entry)",
       ZipBuilder().File("a.txt", "first").File("zeros.bin", zeros),
       {},
       false,
       " past 1048576 bytes"},  // the entry's or the archive's limit, whichever is first
      {"entry over the absolute ceiling",
       ZipBuilder().File("a.txt", "first").File("big.bin", Pattern(300000)),
       {.maxEntryBytes = 100000},
       false,
       "Refusing the entry big.bin: it inflates past 100000 bytes"},
      {"archive over its total",
       ZipBuilder()
           .File("a.txt", "first")
           .File("b.bin", Pattern(60000))
           .File("c.bin", Pattern(60000)),
       {.maxTotalBytes = 100000},
       false,
       "its entries inflate past 100000 bytes"},
      {"archive over its ratio",
       ZipBuilder()
           .File("a.txt", "first")
           .File("b.bin", std::string(600000, 'b'))
           .File("c.bin", std::string(600000, 'c')),
       {.maxRatio = 10, .ratioAllowance = 1000000},
       false,
       "its entries inflate past "},
      {"LZMA2 entry declaring more than its limit",
       ZipBuilder()
           .Lzma2File("a.txt", "first")
           .Lzma2File("big.bin", Pattern(1000), 0100644, &lzmaSize),
       {.ratioAllowance = 4096},
       true,
       "Refusing the entry big.bin: it inflates past "},
      {"LZMA2 entry of zeros declaring its true size",
       ZipBuilder().Lzma2File("a.txt", "first").Lzma2File("zeros.bin", zeros),
       {},
       true,
       "Refusing the entry zeros.bin: it inflates past "},
      {"more entries than an archive may have, each empty",
       ManyEmptyEntries(30),
       {.maxEntries = 29},
       false,
       "it has 30 entries, more than the 29 an archive may have"},
  };
  for (Case& c : cases) {
    TempDir root;
    ASSERT_TRUE(c.archive.Write(root / "pkg.zip")) << c.label;
    UnzipHandler::SetDefaultLimits(c.limits);
    // Into a folder the extraction makes (removed whole), and into one that
    // was there (what the archive made goes, what was there stays).
    WriteFile(root / "existing/keep.txt", "keep");
    for (const char* destination : {"made/out", "existing"}) {
      LogCapture::clear();
      UnzipHandler handler;
      handler.setEntryCoding(c.lzma2 ? kEntryCodingLzma2 : kEntryCodingStandard);
      EXPECT_FALSE(handler.extractZip(root / "pkg.zip", root / destination, false, -1)) << c.label;
      EXPECT_TRUE(handler.limitExceeded()) << c.label;
      EXPECT_TRUE(LoggedContaining(c.message)) << c.label;
    }
    EXPECT_EQ(Names(root / "made"), std::vector<std::string>{}) << c.label;
    EXPECT_EQ(Names(root / "existing"), (std::vector<std::string>{"keep.txt"})) << c.label;
  }
  // The same archives pass with room enough.
  UnzipHandler::SetDefaultLimits({.maxEntries = 30});
  EXPECT_TRUE(ManyEmptyEntries(30).Write(dir_ / "many.zip"));
  EXPECT_TRUE(Extract(dir_ / "many.zip", dir_ / "many"));
  EXPECT_EQ(Names(dir_ / "many").size(), 30u);
  UnzipHandler::SetDefaultLimits({.maxRatio = 2000});
  ASSERT_TRUE(ZipBuilder().File("zeros.bin", zeros).Write(dir_ / "zeros.zip"));
  EXPECT_TRUE(Extract(dir_ / "zeros.zip", dir_ / "fits"));
  EXPECT_EQ(ReadFile(dir_ / "fits/zeros.bin").size(), zeros.size());
}

// An entry is written beside its name and moved there once whole and checked:
// while it is written the name shows nothing new, and an entry that fails
// leaves the file that was there as it was, with nothing beside it.
TEST_F(UnzipHandlerTest, AnEntryTakesItsNameOnlyOnceWholeAndChecked) {
  const std::string big = Pattern(300000);
  ASSERT_TRUE(ZipBuilder()
                  .File("pkg/big.bin", big, 0100644, ZipBuilder::Method::kStored)
                  .Write(dir_ / "pkg.zip"));
  WriteFile(dir_ / "out/pkg/big.bin", "old");
  bool newDuringWrite = false;
  Recorder recorder;
  recorder.answer = [&](const Call& call) {
    if (call.kind == kUnzipBytesWritten)
      newDuringWrite |= ReadFile(dir_ / "out/pkg/big.bin") != "old";
    return 0;
  };
  ASSERT_TRUE(Extract(dir_ / "pkg.zip", dir_ / "out", &recorder));
  EXPECT_FALSE(newDuringWrite);
  EXPECT_EQ(ReadFile(dir_ / "out/pkg/big.bin"), big);
  EXPECT_EQ(Names(dir_ / "out/pkg"), (std::vector<std::string>{"big.bin"}));

  std::string damaged = ReadFile(dir_ / "pkg.zip");
  damaged[damaged.find(big.substr(0, 64)) + 1000] ^= 0x55;
  WriteFile(dir_ / "damaged.zip", damaged);
  WriteFile(dir_ / "out/pkg/big.bin", "old");
  EXPECT_FALSE(Extract(dir_ / "damaged.zip", dir_ / "out"));
  EXPECT_EQ(ReadFile(dir_ / "out/pkg/big.bin"), "old");
  EXPECT_EQ(Names(dir_ / "out/pkg"), (std::vector<std::string>{"big.bin"}));
}

TEST_F(UnzipHandlerTest, AnOutputThatCannotBeOpenedIsRetriedThenFails) {
  ASSERT_TRUE(ZipBuilder().File("busy", "x").Write(dir_ / "pkg.zip"));
  ASSERT_EQ(mkdir((dir_ / "out").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir_ / "out/busy").c_str(), 0755), 0);
  int64_t start = platform::Timing::NowMs();
  EXPECT_FALSE(Extract(dir_ / "pkg.zip", dir_ / "out"));
  EXPECT_GE(platform::Timing::NowMs() - start, 1900);
  EXPECT_EQ(LogCapture::messagesAt(nelvo::kLogTrace).size(), 19u);
  ASSERT_EQ(LogCapture::messagesAt(nelvo::kLogWarn).size(), 1u);
  EXPECT_EQ(LogCapture::messagesAt(nelvo::kLogWarn)[0].rfind(
                "Cannot open file '" + dir_ / "out/busy" + "' after all retries for writing: ", 0),
            0u);
}

// Entry by entry (the overlapped extraction's helpers share a budget), each entry counts too.
TEST_F(UnzipHandlerTest, EntryByEntryExtractionCountsEntriesAgainstTheSharedBudget) {
  ASSERT_TRUE(ManyEmptyEntries(3).Write(dir_ / "pkg.zip"));
  auto budget = std::make_shared<ExtractionBudget>(ExtractionLimits{.maxEntries = 2}, 0);
  UnzipHandler first(dir_ / "pkg.zip");
  UnzipHandler second(dir_ / "pkg.zip");
  first.setBudget(budget);
  second.setBudget(budget);
  ASSERT_TRUE(first.goToFirstFile());
  EXPECT_TRUE(first.extractCurrentFile(dir_ / "out", false, -1, false));
  ASSERT_TRUE(second.goToFirstFile() && second.goToNextFile());
  EXPECT_TRUE(second.extractCurrentFile(dir_ / "out", false, -1, false));
  ASSERT_TRUE(first.goToNextFile() && first.goToNextFile());
  EXPECT_FALSE(first.extractCurrentFile(dir_ / "out", false, -1, false));
  EXPECT_TRUE(first.limitExceeded());
  EXPECT_FALSE(Inspect(dir_ / "out/f2").exists);
}

TEST_F(UnzipHandlerTest, EntryByEntryExtractionKeepsItsLinksUntilAskedToMakeThem) {
  ASSERT_TRUE(ZipBuilder()
                  .Link("bin/tool", "../lib/tool.sh")
                  .File("lib/tool.sh", "echo", 0100755)
                  .Write(dir_ / "pkg.zip"));
  UnzipHandler handler(dir_ / "pkg.zip");
  ASSERT_TRUE(handler.goToFirstFile());
  do {
    ASSERT_TRUE(handler.extractCurrentFile(dir_ / "out", false, -1, true));
  } while (handler.goToNextFile());
  EXPECT_FALSE(Inspect(dir_ / "out/bin/tool").exists);
  ASSERT_EQ(handler.pendingLinks().size(), 1u);
  EXPECT_EQ(handler.pendingLinks().begin()->first, dir_ / "out/bin/tool");
  EXPECT_TRUE(handler.createSymbolicLinks());
  EXPECT_EQ(ReadFile(dir_ / "out/bin/tool"), "echo");
  EXPECT_EQ(handler.pendingLinks().size(), 1u);
  // Made again over the first: the link is replaced.
  EXPECT_TRUE(handler.createSymbolicLinks());
  EXPECT_TRUE(Inspect(dir_ / "out/bin/tool").is_link);
}

TEST_F(UnzipHandlerTest, EntriesAreFoundByExtensionAndPositionsAndOffsetsAreRead) {
  ASSERT_TRUE(ZipBuilder()
                  .File("one.TXT", "1")
                  .File("two.bin", "2")
                  .File("three.txt", "3")
                  .Write(dir_ / "pkg.zip"));
  UnzipHandler handler(dir_ / "pkg.zip");
  ZipEntryInfo info;
  ASSERT_TRUE(handler.goToFirstFile("txt"));
  ASSERT_TRUE(handler.getCurrentFileInfo(info));
  EXPECT_EQ(info.name, "one.TXT");
  EXPECT_EQ(info.localHeaderOffset, 0u);
  ASSERT_TRUE(handler.goToNextFile("txt"));
  uint64_t position = 0, number = 0;
  ASSERT_TRUE(handler.getFilePosition(position, number));
  ASSERT_TRUE(handler.getCurrentFileInfo(info));
  EXPECT_EQ(info.name, "three.txt");
  EXPECT_GT(info.localHeaderOffset, 0u);
  EXPECT_EQ(info.unixMode, 0100644u);
  EXPECT_FALSE(handler.goToNextFile("txt"));
  ASSERT_TRUE(handler.goToFilePosition(position, number));
  ASSERT_TRUE(handler.getCurrentFileInfo(info));
  EXPECT_EQ(info.name, "three.txt");

  std::string whole = ReadFile(dir_ / "pkg.zip");
  uint64_t offset = handler.getCentralDirectoryOffset();
  ASSERT_GT(offset, 0u);
  EXPECT_EQ(whole.compare(offset, 4, "PK\x01\x02"), 0);
  EXPECT_TRUE(handler.closeZip());
  EXPECT_EQ(handler.getCentralDirectoryOffset(), 0u);
}

}  // namespace
}  // namespace PackageDownloadManager
}  // namespace talvo
