/*
 * Checks the path rules on plain strings and the file functions on real files. Most tests are
 * tables or short sequences that start an output with a marker such as "old" or "kept", so that a
 * failed call can be seen to leave it alone. The file tests work in a temporary folder of their
 * own, except for those of the temp-file line, which need a real path under "/tmp/" and remove it
 * themselves.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/machine_names.h"
#include "signin/foundation/signin_file_utils.h"
#include "testbed/support/test_support.h"

namespace talvo::kvl::internal {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// One row for the path tables; `argument` stays empty where the function under test takes only a
// path.
struct PathCase {
  const char* path;
  const char* argument;
  const char* result;
};

TEST(PathRulesTest, AppendPathComponent) {
  // Exactly one slash joins the parts, repeated and trailing slashes disappear, and an empty path
  // gains no leading slash.
  const PathCase cases[] = {
      {"/tmp", "scratch.tiff", "/tmp/scratch.tiff"},
      {"/tmp/", "scratch.tiff", "/tmp/scratch.tiff"},
      {"/", "scratch.tiff", "/scratch.tiff"},
      {"", "scratch.tiff", "scratch.tiff"},
      {"/tmp//a", "b/", "/tmp/a/b"},
  };
  for (const auto& c : cases) {
    std::string path = c.path;
    EXPECT_TRUE(AppendPathComponent(path, c.argument));
    EXPECT_EQ(path, c.result) << c.path;
  }
}

TEST(PathRulesTest, StripLastPathComponent) {
  // The root is its own parent, while a bare name has nothing left once its only component is
  // gone.
  const PathCase cases[] = {
      {"/tmp/scratch.tiff", "", "/tmp"},
      {"/tmp/lock/", "", "/tmp"},
      {"/tmp/", "", "/"},
      {"/", "", "/"},
      {"scratch.tiff", "", ""},
      {"a/b", "", "a"},
  };
  for (const auto& c : cases) {
    std::string path = c.path;
    EXPECT_TRUE(StripLastPathComponent(path));
    EXPECT_EQ(path, c.result) << c.path;
  }
}

TEST(PathRulesTest, StripPathExtension) {
  // A dot that starts the component (".tiff") or belongs to a folder ("/a.d/file") begins no
  // extension, and just the last of several is removed.
  const PathCase cases[] = {
      {"/tmp/scratch.tiff", "", "/tmp/scratch"},
      {"/tmp/", "", "/tmp"},
      {"scratch.bundle/", "", "scratch"},
      {".tiff", "", ".tiff"},
      {"/a.d/file", "", "/a.d/file"},
      {"a.tar.gz", "", "a.tar"},
  };
  for (const auto& c : cases) {
    std::string path = c.path;
    EXPECT_TRUE(StripPathExtension(path));
    EXPECT_EQ(path, c.result) << c.path;
  }
}

TEST(PathRulesTest, AppendAndChangePathExtension) {
  // The trailing slash goes before the extension is added; otherwise "/tmp/" would become
  // "/tmp/.tiff".
  const PathCase appends[] = {
      {"/tmp/scratch.old", "tiff", "/tmp/scratch.old.tiff"},
      {"/tmp/", "tiff", "/tmp.tiff"},
  };
  for (const auto& c : appends) {
    std::string path = c.path;
    EXPECT_TRUE(AppendPathExtension(path, c.argument));
    EXPECT_EQ(path, c.result) << c.path;
  }
  // Neither path has a component that could carry an extension, so the call is refused and the
  // path stays as it was.
  for (const char* refused : {"", "/"}) {
    std::string path = refused;
    EXPECT_FALSE(AppendPathExtension(path, "tiff")) << refused;
    EXPECT_EQ(path, refused);
  }
  std::string withSlash = "/tmp/a";
  // A slash inside the extension would turn it into a further path component.
  EXPECT_FALSE(AppendPathExtension(withSlash, "b/c"));
  EXPECT_EQ(withSlash, "/tmp/a");

  // Only the text after the last dot is exchanged, so the version-like "1.0" in the name survives.
  std::string log = "/logs/KVLClient_app1.0.log";
  EXPECT_TRUE(ChangePathExtension(log, "trace"));
  EXPECT_EQ(log, "/logs/KVLClient_app1.0.trace");
  std::string root = "/";
  EXPECT_FALSE(ChangePathExtension(root, "trace"));
  EXPECT_EQ(root, "/");
}

TEST(PathRulesTest, GetPathExtensionSearchesTheWholePath) {
  // This function looks for the last dot in the whole path, unlike the stripping above:
  // "dir.d/file" yields "d/file". A final dot counts as found with an empty extension, whereas no
  // dot at all leaves the output alone.
  const struct {
    const char* path;
    bool found;
    const char* extension;
  } cases[] = {
      {"archive.tar.gz", true, "gz"}, {"name.", true, ""},
      {"noext", false, "kept"},       {"", false, "kept"},
      {"dir.d/file", true, "d/file"},
  };
  for (const auto& c : cases) {
    std::string extension = "kept";
    EXPECT_EQ(GetPathExtension(c.path, extension), c.found) << c.path;
    EXPECT_EQ(extension, c.extension) << c.path;
  }
}

TEST(PathRulesTest, BaseNameAndBareFileName) {
  // These are the results of the POSIX basename, including "." for an empty path.
  const PathCase names[] = {
      {"/usr/lib/", "", "lib"}, {"/", "", "/"}, {"", "", "."}, {"a", "", "a"}, {"//x//", "", "x"},
  };
  for (const auto& c : names) {
    std::string name = "old";
    EXPECT_TRUE(GetBaseName(c.path, name));
    EXPECT_EQ(name, c.result) << c.path;
  }
  EXPECT_TRUE(IsBareFileName("scratch.tiff"));
  EXPECT_FALSE(IsBareFileName("/tmp/scratch.tiff"));
  EXPECT_FALSE(IsBareFileName("dir/"));
  // The root passes as a bare name although it is a slash, while "dir/" does not.
  EXPECT_TRUE(IsBareFileName("/"));
}

TEST(FileUtilsTest, FilesAndFolders) {
  TempDir dir;
  const std::string file = dir / "f.txt";
  WriteFile(file, "12345");
  EXPECT_TRUE(IsFile(file));
  EXPECT_FALSE(IsFolder(file));
  EXPECT_TRUE(IsFolder(dir.path()));
  EXPECT_FALSE(IsFile(dir.path()));
  EXPECT_FALSE(IsFile(dir / "missing"));

  int64_t size = -1;
  EXPECT_TRUE(GetFileSize(file, size));
  EXPECT_EQ(size, 5);
  EXPECT_FALSE(GetFileSize(dir / "missing", size));
  int64_t seconds = 0;
  EXPECT_TRUE(GetFileModificationTime(file, seconds));
  // The file was written just now, so a few seconds of tolerance cover a slow run.
  EXPECT_LE(std::abs(seconds - static_cast<int64_t>(time(nullptr))), 5);
  // Below the second too: two changes within one second stay apart.
  const timespec stamped[2] = {{1700000000, 250000001}, {1700000000, 250000001}};
  // The first entry sets the access time and the second the modification time; the expected value
  // is 1700000000 times 1000000000 plus 250000001.
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), stamped, 0), 0);
  int64_t nanoseconds = 0;
  EXPECT_TRUE(GetFileModificationTimeNs(file, nanoseconds));
  EXPECT_EQ(nanoseconds, 1700000000250000001);
  EXPECT_FALSE(GetFileModificationTimeNs(dir / "missing", nanoseconds));

  const std::string nested = dir / "a/b/c";
  EXPECT_TRUE(CreateFolder(nested));
  EXPECT_TRUE(IsFolder(nested));
  EXPECT_TRUE(CreateFolder(nested + "/"));  // already there
  EXPECT_FALSE(testsupport::Inspect(nested).mode & S_IWOTH);
  // The parent is a regular file, so no folder can be made beneath it.
  EXPECT_FALSE(CreateFolder(file + "/sub"));

  EXPECT_TRUE(RemoveFile(file));
  EXPECT_FALSE(RemoveFile(file));
}

TEST(FileUtilsTest, ReadFileToStringAppends) {
  TempDir dir;
  // Exactly one read buffer long: the end shows only on a further read that returns nothing.
  const std::string exact(4096, 'z');
  WriteFile(dir / "exact", exact);
  std::string content = "x";
  EXPECT_TRUE(ReadFileToString(dir / "exact", content));
  EXPECT_EQ(content, "x" + exact);

  // 5002 bytes take a full buffer and a remainder of 906. The explicit length of 2 keeps the zero
  // byte, which a plain C string would end at, so the test also covers binary content.
  const std::string longer = std::string(5000, 'a') + std::string("\0b", 2);
  WriteFile(dir / "longer", longer);
  std::string all;
  EXPECT_TRUE(ReadFileToString(dir / "longer", all));
  EXPECT_EQ(all, longer);

  std::string untouched = "u";
  EXPECT_FALSE(ReadFileToString(dir / "missing", untouched));
  EXPECT_EQ(untouched, "u");
}

TEST(FileUtilsTest, ContentAndTimeComeFromTheSameFile) {
  TempDir dir;
  const std::string file = dir / "flag";
  // Longer than one buffer, so the content is put together from several reads.
  WriteFile(file, std::string(5000, 'o'));
  const timespec older[2] = {{1700000000, 5}, {1700000000, 5}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), older, 0), 0);
  std::string content = "x";
  int64_t nanoseconds = 0;
  EXPECT_TRUE(ReadFileWithModificationTimeNs(file, content, nanoseconds));
  EXPECT_EQ(content, "x" + std::string(5000, 'o'));
  EXPECT_EQ(nanoseconds, 1700000000000000005);

  std::string untouched = "u";
  nanoseconds = 7;
  EXPECT_FALSE(ReadFileWithModificationTimeNs(dir / "missing", untouched, nanoseconds));
  // A folder can be opened for reading, but the read itself fails. This reaches the error path
  // after the time is already known, and neither output may change there.
  EXPECT_FALSE(ReadFileWithModificationTimeNs(dir.path(), untouched, nanoseconds));
  EXPECT_EQ(untouched, "u");
  EXPECT_EQ(nanoseconds, 7);
}

TEST(FileUtilsTest, WriteTextFileReportsEveryFailure) {
  TempDir dir;
  const std::string file = dir / "out.txt";
  // Longer than the new content, so that a missing truncation would leave a tail behind.
  WriteFile(file, "old content that is longer");
  EXPECT_TRUE(WriteTextFile(file, "new"));
  EXPECT_EQ(ReadFile(file), "new");

  EXPECT_FALSE(WriteTextFile(dir / "no/such/folder/out.txt", "x"));
  // The failed write must not have made any of the missing parent folders.
  EXPECT_FALSE(testsupport::Inspect(dir / "no").exists);

  // On Linux this device opens normally and then fails each write for lack of space, which
  // separates a write error from an open error.
  EXPECT_FALSE(WriteTextFile("/dev/full", "x"));
}

TEST(FileUtilsTest, CopyFileContentsReportsAFailedWrite) {
  TempDir dir;
  const std::string source = dir / "source.log";
  std::string bytes;
  // Three full buffers and 17 bytes, 12305 in all. As 4096 is no multiple of 251, the second
  // buffer starts at value 80 instead of 0, so a repeated or swapped buffer would show.
  for (int i = 0; i < 3 * 4096 + 17; ++i)
    bytes += static_cast<char>(i % 251);
  WriteFile(source, bytes);
  chmod(source.c_str(), 0600);

  const std::string copy = dir / "copy.log";
  EXPECT_TRUE(CopyFileContents(source, copy));
  EXPECT_EQ(ReadFile(copy), bytes);
  EXPECT_EQ(testsupport::Inspect(copy).mode, 0600u);  // no more readable than its source

  EXPECT_FALSE(CopyFileContents(source, "/dev/full"));
  // The source is opened first, so a missing one fails before the destination is created.
  EXPECT_FALSE(CopyFileContents(dir / "missing", dir / "never"));
  EXPECT_FALSE(testsupport::Inspect(dir / "never").exists);
  EXPECT_FALSE(CopyFileContents(source, dir / "no/such/folder/copy"));
}

TEST(FileUtilsTest, ListFilesInFolderNamesRegularFilesOnly) {
  TempDir dir;
  WriteFile(dir / "one.log", "1");
  WriteFile(dir / "two.log", "2");
  WriteFile(dir / "sub/inner.log", "3");
  // The link's target is a regular file, yet the entry itself is a link and must stay out of the
  // list.
  ASSERT_EQ(symlink((dir / "one.log").c_str(), (dir / "link.log").c_str()), 0);

  std::vector<std::string> names{"kept"};
  EXPECT_TRUE(ListFilesInFolder(dir.path(), names));
  // Folder entries come in no fixed order, so they are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"kept", "one.log", "two.log"}));

  std::vector<std::string> none;
  EXPECT_TRUE(ListFilesInFolder(dir / "missing", none));
  EXPECT_TRUE(none.empty());
}

TEST(FileUtilsTest, ReadTempFileLineTakesTheMachineWidePrefix) {
  const std::string path = platform::MachineWideName("/tmp/KVL_ENVIRONMENT");
  // Stops the test when no prefix is in effect, before it could overwrite or delete the real file
  // of that name.
  ASSERT_NE(path, "/tmp/KVL_ENVIRONMENT");
  // Covers a line cut at the first line feed, a last line without one, and an empty file, which
  // still succeeds and replaces "old" by an empty text.
  const struct {
    std::string content;
    const char* line;
  } cases[] = {{"stage\nsecond\n", "stage"}, {"no line feed", "no line feed"}, {"", ""}};
  for (const auto& c : cases) {
    WriteFile(path, c.content);
    std::string line = "old";
    EXPECT_TRUE(ReadTempFileLine("KVL_ENVIRONMENT", line));
    EXPECT_EQ(line, c.line);
  }
  unlink(path.c_str());
  std::string line = "old";
  EXPECT_FALSE(ReadTempFileLine("KVL_ENVIRONMENT", line));
  EXPECT_EQ(line, "old");
}

// Anybody can make a file in /tmp: one that switches the library's hosts
// counts only when root or this user made it and nobody else can change it.
TEST(FileUtilsTest, ATempFileLineIsTakenOnlyFromAFileNobodyElseControls) {
  const std::string path = platform::MachineWideName("/tmp/KVL_ENVIRONMENT");
  const std::string other = platform::MachineWideName("/tmp/KVL_ENVIRONMENT.real");
  const bool root = geteuid() == 0;
  // Each row starts from a fresh own file holding "stage", and `make` then changes one thing about
  // it, so a refusal can be put down to that one property.
  struct Case {
    const char* label;
    std::function<bool()> make;  // false: the case cannot be made here
    bool taken;
  } cases[] = {
      {"own, 0644", [&] { return chmod(path.c_str(), 0644) == 0; }, true},
      {"own, group-writable", [&] { return chmod(path.c_str(), 0664) == 0; }, true},
      {"writable by others", [&] { return chmod(path.c_str(), 0666) == 0; }, false},
      {"another user's", [&] { return root && chown(path.c_str(), 4321, 4321) == 0; }, false},
      {"a link to an own file",
       [&] {
         // The target would pass every check if it were opened directly, so the refusal comes from
         // the link alone.
         WriteFile(other, "stage\n");
         return unlink(path.c_str()) == 0 && symlink(other.c_str(), path.c_str()) == 0;
       },
       false},
      {"a folder", [&] { return unlink(path.c_str()) == 0 && mkdir(path.c_str(), 0755) == 0; },
       false},
  };
  for (const Case& c : cases) {
    // The row before may have left a link or a folder here. Without this, WriteFile would write
    // through the link or fail on the folder.
    std::filesystem::remove_all(path);
    WriteFile(path, "stage\n");
    // Giving the file to another user takes root, so that row is skipped in an ordinary run.
    if (!c.make()) {
      continue;
    }
    std::string line = "old";
    EXPECT_EQ(ReadTempFileLine("KVL_ENVIRONMENT", line), c.taken) << c.label;
    EXPECT_EQ(line, c.taken ? "stage" : "old") << c.label;
  }
  // The last row leaves a folder at this path, which unlink could not remove.
  std::filesystem::remove_all(path);
  unlink(other.c_str());
}

}  // namespace
}  // namespace talvo::kvl::internal
