/*
 * Exercises the path, query, copy, delete, listing, write, bundle and disk image helpers on real
 * files in temporary folders. A fixture points the host root and the console user, which are
 * shared by the whole process, at one of those folders and puts them back after each test, so
 * whatever a test overrides beyond that it must reset itself. Most tests build a small tree, call
 * one helper, then look at the result on disk, and often at a second folder outside the tree that
 * a followed link would have damaged. Loggers are passed as null and the messages are still caught
 * by the log capture. Some expectations hold only for a root process and are guarded by its user
 * id.
 */
#include "nelvoutils/file_utils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <functional>

#include "nelvoutils/file_tree.h"
#include "nelvoutils/log_levels.h"
#include "platform/application_registry.h"
#include "platform/console_user.h"
#include "platform/disk_images.h"
#include "platform/host_root.h"
#include "platform/volumes.h"
#include "testbed/support/log_capture.h"
#include "testbed/support/test_support.h"

namespace NelvoUtils {
namespace {

using testsupport::Inspect;
using testsupport::LogCapture;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
namespace fu = FileUtils;

// Returns the link's own path, so a call can stand as an argument where a linked path is wanted. A
// failure is recorded with EXPECT because gtest's ASSERT macros can only be used in functions
// returning void.
std::string Link(const std::string& target, const std::string& at) {
  EXPECT_EQ(symlink(target.c_str(), at.c_str()), 0) << at;
  return at;
}

// Cuts the base and the slash after it from each path: with base "/t/top" (6 characters),
// "/t/top/a.xml" is cut at 7 and leaves "a.xml". Every path must lie below the base and the base
// must have no trailing slash; nothing here checks that, and substr throws when a path is shorter
// than the cut.
std::vector<std::string> Relative(const std::string& base, std::vector<std::string> paths) {
  for (std::string& path : paths)
    path = path.substr(base.size() + 1);
  return paths;
}

TEST(FilePathTest, PathTexts) {
  // A trailing slash does not count as an empty last name, so "/a/b/" gives the same parent as
  // "/a/b". The root is its own parent, which means a loop that climbs with this call must stop
  // when the path no longer changes.
  struct {
    std::string in, parent;
  } parents[] = {{"/a/b", "/a"}, {"/a/b/", "/a"}, {"/a", "/"}, {"/", "/"},
                 {"name", "."},  {"a//b", "a"},   {"//", "/"}};
  for (const auto& c : parents) {
    std::string path = c.in;
    EXPECT_TRUE(fu::RemoveLastPathComponent(path));
    EXPECT_EQ(path, c.parent) << c.in;
  }
  std::string empty;
  EXPECT_FALSE(fu::RemoveLastPathComponent(empty));

  // Slashes are only tidied at the seam. A component made of slashes alone is not empty, so the
  // call succeeds, but it adds nothing beyond the one separator: "/a" with "///" becomes "/a/".
  struct {
    std::string base, component, joined;
  } joins[] = {{"/a/", "/b", "/a/b"},
               {"/a", "b", "/a/b"},
               {"/a", "///", "/a/"},
               {"/a/", "///", "/a/"},
               {"/a", "//b/c", "/a/b/c"}};
  for (const auto& c : joins) {
    std::string base = c.base;
    EXPECT_TRUE(fu::AppendPathComponent(base, c.component));
    EXPECT_EQ(base, c.joined) << c.base << " + " << c.component;
  }
  std::string base = "/a";
  EXPECT_FALSE(fu::AppendPathComponent(base, ""));
  EXPECT_EQ(base, "/a");

  // True does not prove that the name was written: a path without a slash succeeds and leaves the
  // old value, so a caller has to preset it. A path ending in a slash does write, and what it
  // writes is empty.
  std::string name = "kept";
  EXPECT_TRUE(fu::GetLastPathComponent("plain", name));
  EXPECT_EQ(name, "kept");
  EXPECT_TRUE(fu::GetLastPathComponent("/a/b.txt", name));
  EXPECT_EQ(name, "b.txt");
  EXPECT_TRUE(fu::GetLastPathComponent("/a/b/", name));
  EXPECT_EQ(name, "");

  // Only the last dot counts, so "b.tar.gz" loses ".gz" and keeps ".tar". The new extension brings
  // its own dot, which is why an empty one simply strips the old.
  EXPECT_EQ(fu::ReplaceExtension("/a/b.tar.gz", ".zip"), "/a/b.tar.zip");
  EXPECT_EQ(fu::ReplaceExtension("/a/b.tar.gz", ""), "/a/b.tar");
  EXPECT_EQ(fu::ReplaceExtension("/a/b", ".log"), "/a/b.log");
  EXPECT_EQ(fu::ReplaceExtension("/x.d/file", ".log"), "/x.log");
}

class FileUtilsTest : public ::testing::Test {
 protected:
  // Makes the home folder level by level, as mkdir creates a single folder and fails when its
  // parent is missing. With the root redirected, a path such as root_ / "opt" is treated as the
  // host's own /opt without touching the real one.
  void SetUp() override {
    platform::SetRootForTesting(root_.path());
    mkdir((root_ / "home").c_str(), 0755);
    mkdir((root_ / "home/nobody").c_str(), 0755);
    platform::SetConsoleUserForTesting(testsupport::NobodyWithHome(root_ / "home/nobody"));
  }
  // Runs before the fixture's members are destroyed, so neither override still names the temporary
  // root once that folder goes away. Leaving them set would carry this test's root and user into
  // the next one.
  void TearDown() override {
    platform::ClearConsoleUserOverride();
    platform::SetRootForTesting("");
  }
  // Kept apart from dir_ so that the home folders made in SetUp never show up in tests that list
  // dir_ completely and compare every name.
  TempDir root_;
  TempDir dir_;
};

TEST_F(FileUtilsTest, Queries) {
  WriteFile(dir_ / "f", "12345");
  chmod((dir_ / "f").c_str(), 0640);
  Link(dir_ / "f", dir_ / "link");
  // Starts with the opposite of the expected answer, so a call that forgets to write the flag is
  // noticed. The missing path further down is checked the same way: the flag is true by then and
  // has to be reset to false.
  bool isDir = true;
  EXPECT_TRUE(fu::PathExistsIsDirectory(dir_ / "f", isDir));
  EXPECT_FALSE(isDir);
  EXPECT_TRUE(fu::PathExistsIsDirectory(dir_.path(), isDir));
  EXPECT_TRUE(isDir);
  EXPECT_FALSE(fu::PathExistsIsDirectory(dir_ / "none", isDir));
  EXPECT_FALSE(isDir);
  EXPECT_TRUE(fu::IsSymbolicLink(dir_ / "link"));
  EXPECT_FALSE(fu::IsSymbolicLink(dir_ / "f"));

  uint64_t size = 99;
  EXPECT_TRUE(fu::GetFileSize(dir_ / "f", size));
  EXPECT_EQ(size, 5u);
  EXPECT_FALSE(fu::GetFileSize(dir_ / "none", size));
  EXPECT_EQ(size, 0u);
  std::string permissions;
  EXPECT_TRUE(fu::GetPosixPermissions(dir_ / "f", permissions));
  // The bits come back as a decimal number: octal 0640 is 6 * 64 + 4 * 8 = 416.
  EXPECT_EQ(permissions, "416");
  EXPECT_FALSE(fu::GetPosixPermissions("", permissions));

  bool caseSensitive = false;
  EXPECT_TRUE(fu::IsVolumeCaseSensitive(dir_.path(), caseSensitive));
  // Holds only while the temporary folder lies on a case-sensitive file system, as is usual on
  // Linux.
  EXPECT_TRUE(caseSensitive);
  EXPECT_FALSE(fu::IsVolumeCaseSensitive(dir_ / "none", caseSensitive));

  std::string mountPoint;
  // The path need not exist. What counts is the nearest mount point above it, here /proc, which
  // must be mounted for this test to pass.
  EXPECT_TRUE(fu::GetMountPoint("/proc/self/no/such/thing", mountPoint));
  EXPECT_EQ(mountPoint, "/proc");
  EXPECT_FALSE(fu::GetMountPoint("relative", mountPoint));
  EXPECT_TRUE(fu::IsVolumeRoot("/"));
  // /proc is a mount point, as the query above shows, yet with a trailing slash it is not
  // recognised as a root. Callers must pass the path without one.
  EXPECT_FALSE(fu::IsVolumeRoot("/proc/"));
}

TEST_F(FileUtilsTest, LinkCheck) {
  WriteFile(dir_ / "real/file", "x");
  Link(dir_ / "real", dir_ / "linked");
  Link(dir_ / "real/file", dir_ / "real/link");
  // A second name for the same file raises its link count to 2, which is what the hard link check
  // looks at. The count belongs to the file, so real/file would be reported just as real/hard is.
  ASSERT_EQ(link((dir_ / "real/file").c_str(), (dir_ / "real/hard").c_str()), 0);
  // All checks are switched on here, and the result still names the link at the path itself,
  // because that check comes first.
  EXPECT_EQ(fu::CheckPathForLinks(dir_ / "real/link", true, true), fu::kPathIsSymbolicLink);
  EXPECT_EQ(fu::CheckPathForLinks(dir_ / "real/hard", true, true), fu::kPathHasHardLinks);
  EXPECT_EQ(fu::CheckPathForLinks(dir_ / "real/hard", true, false), fu::kPathSafe);
  // The last name does not exist, and the folders above it are examined all the same. That lets a
  // caller check a path before creating something there; without the parent flag, the next line,
  // the linked folder goes unnoticed.
  EXPECT_EQ(fu::CheckPathForLinks(dir_ / "linked/new", true, false), fu::kParentIsSymbolicLink);
  EXPECT_EQ(fu::CheckPathForLinks(dir_ / "linked/new", false, false), fu::kPathSafe);
  EXPECT_EQ(fu::CheckPathForLinks("relative/path", true, true), fu::kPathSafe);
}

TEST_F(FileUtilsTest, SpecialPathsAreRecognisedAndNamed) {
  LogCapture log;
  const std::string home = root_ / "home/nobody";
  // Paths of the real host and paths below the redirected root are both recognised. The folders
  // opt, var/lib and srv are never created in this test, so a path is judged special without
  // having to exist.
  for (const std::string& path :
       {std::string("/"), std::string("/Library"), std::string("/usr/local"), std::string("/proc"),
        std::string("/home"), std::string("/usr/lib"), root_ / "opt", root_ / "var/lib",
        root_ / "srv", home}) {
    EXPECT_TRUE(fu::IsSpecialPath(path)) << path;
  }
  // Near misses: a trailing slash, another letter case, an item inside a special folder, a folder
  // inside the home, and no path at all. The comparison is exact, so a guard built on it protects
  // the folder itself and not what lies below.
  for (const std::string& path :
       {std::string("/Library/"), std::string("/library"), std::string("/usr/local/bin"),
        root_ / "opt/App.app", home + "/Documents", std::string("")}) {
    EXPECT_FALSE(fu::IsSpecialPath(path)) << path;
  }
  EXPECT_TRUE(log.contains("Path / is a special path: Volume Root"));
  EXPECT_TRUE(log.contains("Path /Library is a special path: System path"));
  EXPECT_TRUE(log.contains("Path " + home + " is a special path: User home folder"));
  // Ten special paths give exactly ten lines, one for each hit, so the six near misses must have
  // logged nothing.
  EXPECT_EQ(log.lines().size(), 10u);
  EXPECT_EQ(log.lines()[0].level, nelvo::kLogWarn);
}

TEST_F(FileUtilsTest, DeletingFolders) {
  LogCapture log;
  mkdir((root_ / "opt").c_str(), 0755);
  // The last two arguments ask for a success message and for special paths to be refused. The
  // refusal comes before anything is removed, even though the call is recursive and the folder is
  // empty.
  EXPECT_FALSE(fu::DeleteDirectory(root_ / "opt", true, nullptr, true, true));
  EXPECT_TRUE(Inspect(root_ / "opt").exists);
  // The / of a temporary folder binds tighter than +, so the path is joined first and then placed
  // in the message.
  EXPECT_TRUE(
      log.contains("Directory to delete: " + root_ / "opt" + " is a special path, skipping."));

  WriteFile(dir_ / "full/file", "x");
  mkdir((dir_ / "empty").c_str(), 0755);
  log.clear();
  // Without the recursive flag a folder that still holds something is left alone, and that failure
  // writes no log line. The log was cleared just before so the earlier refusal does not count
  // here.
  EXPECT_FALSE(fu::DeleteDirectory(dir_ / "full", false, nullptr, true, true));
  EXPECT_TRUE(Inspect(dir_ / "full/file").exists);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(fu::DeleteDirectory(dir_ / "empty", false, nullptr, true, true));
  EXPECT_FALSE(Inspect(dir_ / "empty").exists);
  EXPECT_TRUE(log.contains("Successfully deleted directory from path: " + dir_ / "empty" +
                           ". Recursive: 0"));
  EXPECT_FALSE(fu::DeleteDirectory(dir_ / "none", true, nullptr, false, false));
  // rfind with position 0 matches only at the start, which makes it a prefix test. The rest of the
  // message is the system's error text and is left unchecked.
  EXPECT_EQ(log.lines().back().message.rfind("Failed to remove file. Error: ", 0), 0u);
  EXPECT_FALSE(fu::DeleteDirectory("", true, nullptr, false, false));
}

TEST_F(FileUtilsTest, DeletingATreeNeverFollowsItsLinks) {
  TempDir outside;
  WriteFile(outside / "keep/precious", "data");
  WriteFile(dir_ / "tree/a/b/file", "x");
  // One link to a folder and one to a file, at different depths. Entering the first or opening the
  // second would reach the data outside, which the check after the deletion would reveal.
  Link(outside / "keep", dir_ / "tree/a/to-folder");
  Link(outside / "keep/precious", dir_ / "tree/to-file");
  chmod((dir_ / "tree/a/b").c_str(), 0500);  // root may still empty it
  EXPECT_TRUE(fu::DeleteDirectory(dir_ / "tree", true, nullptr, false, true));
  EXPECT_FALSE(Inspect(dir_ / "tree").exists);
  EXPECT_EQ(ReadFile(outside / "keep/precious"), "data");

  // A link given as the path is removed itself.
  Link(outside / "keep", dir_ / "link-to-folder");
  EXPECT_TRUE(fu::DeleteDirectory(dir_ / "link-to-folder", true, nullptr, false, false));
  EXPECT_FALSE(Inspect(dir_ / "link-to-folder").exists);
  EXPECT_TRUE(Inspect(outside / "keep/precious").exists);
}

TEST_F(FileUtilsTest, DeletingFiles) {
  Link(dir_ / "missing", dir_ / "dangling");
  EXPECT_TRUE(fu::DeleteFile(dir_ / "dangling"));  // nothing there when followed
  // The existence check follows the link and finds no target, so the call reports success while
  // the link stays. True therefore does not mean that the name is free.
  EXPECT_TRUE(Inspect(dir_ / "dangling").is_link);
  WriteFile(dir_ / "f", "x");
  EXPECT_TRUE(fu::DeleteFile(dir_ / "f"));
  EXPECT_FALSE(Inspect(dir_ / "f").exists);
  EXPECT_TRUE(fu::DeleteFile(dir_ / "never"));
}

TEST_F(FileUtilsTest, CopyingKeepsLinksAsLinksAndAttributes) {
  TempDir outside;
  WriteFile(outside / "secret", "outside");
  WriteFile(dir_ / "src/bin/tool", "#!/bin/sh\n");
  chmod((dir_ / "src/bin/tool").c_str(), 0750);
  chmod((dir_ / "src/bin").c_str(), 0711);
  // A relative target, which must be copied letter for letter: "tool" then names the copied tool
  // beside the new link. The next link is absolute and leads out of the tree, so copying its
  // contents would pull in foreign files.
  Link("tool", dir_ / "src/bin/alias");
  Link(outside.path(), dir_ / "src/escape");
  // Access and modification time are both set to a moment long past, which a copy could not get by
  // chance. This has to come after the file is written, since writing would set the modification
  // time again.
  struct timespec old[2] = {{1000000, 0}, {1000000, 0}};
  utimensat(AT_FDCWD, (dir_ / "src/bin/tool").c_str(), old, 0);

  LogCapture log;
  // Neither "new" nor "new/parent" exists, so the copy has to make the missing folders above its
  // destination.
  ASSERT_TRUE(fu::CopyFile(dir_ / "src", dir_ / "new/parent/dst", false, nullptr));
  EXPECT_EQ(ReadFile(dir_ / "new/parent/dst/bin/tool"), "#!/bin/sh\n");
  EXPECT_EQ(Inspect(dir_ / "new/parent/dst/bin/tool").mode, 0750u);
  EXPECT_EQ(Inspect(dir_ / "new/parent/dst/bin").mode, 0711u);
  struct stat st {};
  stat((dir_ / "new/parent/dst/bin/tool").c_str(), &st);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000);
  char target[256] = {};
  ASSERT_TRUE(Inspect(dir_ / "new/parent/dst/bin/alias").is_link);
  // readlink does not add a terminating zero. The buffer starts zeroed and one byte is held back,
  // so the target always ends properly for the comparison.
  readlink((dir_ / "new/parent/dst/bin/alias").c_str(), target, sizeof target - 1);
  EXPECT_STREQ(target, "tool");
  EXPECT_TRUE(Inspect(dir_ / "new/parent/dst/escape").is_link);
  EXPECT_FALSE(Inspect(dir_ / "new/parent/dst/secret").exists);

  // An existing destination makes the copy fail; replace deletes a file first.
  EXPECT_FALSE(
      fu::CopyFile(dir_ / "src/bin/tool", dir_ / "new/parent/dst/bin/tool", false, nullptr));
  EXPECT_TRUE(log.contains("Error Failed to copy src file '" + dir_ / "src/bin/tool" +
                           "' to dst file '" + dir_ / "new/parent/dst/bin/tool" + "'."));
  // The source differs from the file already there, so reading "other" afterwards proves that the
  // old file was replaced and not merely left alone with a true result.
  WriteFile(dir_ / "other", "other");
  EXPECT_TRUE(fu::CopyFile(dir_ / "other", dir_ / "new/parent/dst/bin/tool", true, nullptr));
  EXPECT_EQ(ReadFile(dir_ / "new/parent/dst/bin/tool"), "other");
  // A copy into itself is refused rather than running forever.
  EXPECT_FALSE(fu::CopyFile(dir_ / "src", dir_ / "src/bin/again", false, nullptr));
}

// What root copies (a disk image's contents, mounted nosuid and nodev) keeps no
// set-id or sticky bit, no write for others, write for the group only in a
// user's folder, the destination folder's owner, and no device or pipe.
TEST_F(FileUtilsTest, RootCopiesMaskModesTakeTheDestinationsOwnerAndRefuseDevices) {
  // Giving files to another owner, and handing the copies to the destination folder's owner, both
  // need root.
  if (geteuid() != 0)
    GTEST_SKIP() << "copies as root";
  // A trailing slash in the name marks a folder. The last two fields are the modes expected below
  // a folder owned by root and below one owned by a user. Taking 02775, the set-group bit goes in
  // both cases and leaves 0775, which stays for a user but loses group write for root, giving
  // 0755. Taking 0666, write for others always goes, leaving 0664 for a user and 0644 for root.
  struct Case {
    const char* name;
    mode_t mode;
    mode_t rootFolder, userFolder;
  } cases[] = {
      {"setuid", 04755, 0755, 0755}, {"setgid", 02775, 0755, 0775}, {"open", 0666, 0644, 0664},
      {"plain", 0640, 0640, 0640},   {"folder/", 0777, 0755, 0775}, {"sticky/", 01777, 0755, 0775},
  };
  for (const Case& c : cases) {
    const std::string path = dir_ / ("src/" + std::string(c.name));
    // The file cases stand first in the table because writing a file also makes the missing src
    // folder, which the plain mkdir here depends on.
    if (path.back() == '/') {
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    } else {
      WriteFile(path, "x");
    }
    // The owner must be set before the mode: on Linux, changing the owner of an executable file
    // clears its set-id bits, and the cases would then no longer test their removal.
    ASSERT_EQ(chown(path.c_str(), 4321, 4321), 0);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
  }
  Link("plain", dir_ / "src/link");
  // lchown changes the link itself. Plain chown would follow it and change the owner of the file
  // it names.
  ASSERT_EQ(lchown((dir_ / "src/link").c_str(), 4321, 4321), 0);
  // The same source is copied twice, and only the owner of the receiving folder differs, so any
  // difference in the results comes from that owner.
  for (bool userFolder : {false, true}) {
    const std::string into = dir_ / (userFolder ? "user" : "root");
    ASSERT_EQ(mkdir(into.c_str(), 0755), 0);
    // The numeric id is enough for chown; no account with it has to exist on the machine.
    const uid_t owner = userFolder ? 1000 : 0;
    ASSERT_EQ(chown(into.c_str(), owner, owner), 0);
    std::string error;
    ASSERT_TRUE(
        FileTree::Copy(dir_ / "src", into + "/copy", FileTree::CopyMode::kFresh, false, error))
        << error;
    for (const Case& c : cases) {
      std::string path = into + "/copy/" + c.name;
      if (path.back() == '/')
        path.pop_back();
      const testsupport::FileFacts facts = Inspect(path);
      EXPECT_EQ(facts.mode, userFolder ? c.userFolder : c.rootFolder) << path;
      EXPECT_EQ(facts.uid, owner) << path;
      EXPECT_EQ(facts.gid, owner) << path;
    }
    // The top folder and the link are not in the table, so their owner is checked separately.
    // Neither may keep the source's owner, 4321.
    EXPECT_EQ(Inspect(into + "/copy").uid, owner);
    EXPECT_EQ(Inspect(into + "/copy/link").uid, owner);
  }

  // A device (the null device's numbers) is refused, and the copy with it.
  if (mknod((dir_ / "src/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    // Reached only when the device node could be made, which can be denied even to root, for
    // instance in a container.
    std::string error;
    EXPECT_FALSE(
        FileTree::Copy(dir_ / "src", dir_ / "again", FileTree::CopyMode::kFresh, false, error));
    // The message names the item at the destination, where it would have been made, and not the
    // source item.
    EXPECT_EQ(error, "refusing to copy the device, pipe or socket '" + dir_ / "again/null" +
                         "': Operation not permitted");
    EXPECT_FALSE(Inspect(dir_ / "again").exists);
  }
}

// A copy refused midway (a pipe in the tree) takes away what it made, and only that: a merge
// leaves what was there before.
TEST_F(FileUtilsTest, ARefusedCopyLeavesNothingItMade) {
  WriteFile(dir_ / "src/a/first", "1");
  WriteFile(dir_ / "src/b/second", "2");
  Link("first", dir_ / "src/a/link");
  // The pipe's name lies between those of the ordinary folders, so a walk in name order, forwards
  // or backwards, has already made something by the time it is refused.
  ASSERT_EQ(mkfifo((dir_ / "src/c-pipe").c_str(), 0666), 0);
  WriteFile(dir_ / "src/d/last", "4");
  std::string error;
  EXPECT_FALSE(
      FileTree::Copy(dir_ / "src", dir_ / "fresh", FileTree::CopyMode::kFresh, false, error));
  EXPECT_EQ(error, "refusing to copy the device, pipe or socket '" + dir_ / "fresh/c-pipe" +
                       "': Operation not permitted");
  EXPECT_FALSE(Inspect(dir_ / "fresh").exists);

  // The folder "a" exists on both sides. Undoing the merge must take back what was copied into it,
  // "first" and "link", but leave the folder itself and "kept", while "b" has to go completely.
  WriteFile(dir_ / "dst/a/kept", "k");
  WriteFile(dir_ / "dst/e", "e");
  EXPECT_FALSE(
      FileTree::Copy(dir_ / "src", dir_ / "dst", FileTree::CopyMode::kMerge, false, error));
  std::vector<std::string> left;
  for (const FileTree::Entry& entry : FileTree::List(dir_ / "dst", true))
    left.push_back(entry.relative);
  // The list gives a folder and then its contents, so these three names are everything left. Any
  // extra name would be something the failed copy had made.
  EXPECT_EQ(left, (std::vector<std::string>{"a", "a/kept", "e"}));
  EXPECT_EQ(ReadFile(dir_ / "dst/a/kept"), "k");
}

TEST_F(FileUtilsTest, DittoCopyMergesAndReplacesLinksInsteadOfWritingThrough) {
  TempDir outside;
  WriteFile(outside / "victim", "untouched");
  WriteFile(dir_ / "src/Contents/Info.plist", "new");
  WriteFile(dir_ / "src/Contents/MacOS/run", "binary");
  WriteFile(dir_ / "dst/Contents/Info.plist", "old");
  WriteFile(dir_ / "dst/Contents/Extra", "kept");
  // Where the source has a folder, the destination has a link to a file. The merge must put a real
  // folder in its place; treating the link as the existing item would lead it outside the
  // destination.
  Link(outside / "victim", dir_ / "dst/Contents/MacOS");
  ASSERT_TRUE(fu::CopyDirectoryWithDitto(dir_ / "src", dir_ / "dst"));
  EXPECT_EQ(ReadFile(dir_ / "dst/Contents/Info.plist"), "new");
  EXPECT_EQ(ReadFile(dir_ / "dst/Contents/Extra"), "kept");
  EXPECT_TRUE(Inspect(dir_ / "dst/Contents/MacOS").is_dir);
  EXPECT_EQ(ReadFile(dir_ / "dst/Contents/MacOS/run"), "binary");
  EXPECT_EQ(ReadFile(outside / "victim"), "untouched");

  // The opposite case: a plain file arrives where a link of the same name stands. Opening that
  // name for writing would overwrite the victim, so the link has to be removed first.
  Link(outside / "victim", dir_ / "dst/Contents/Info.plist.link");
  WriteFile(dir_ / "src/Contents/Info.plist.link", "replaces the link");
  ASSERT_TRUE(fu::CopyDirectoryWithDitto(dir_ / "src", dir_ / "dst"));
  EXPECT_FALSE(Inspect(dir_ / "dst/Contents/Info.plist.link").is_link);
  EXPECT_EQ(ReadFile(outside / "victim"), "untouched");

  EXPECT_TRUE(fu::CopyDirectoryWithDitto(dir_ / "src", dir_ / "fresh/made"));
  EXPECT_EQ(ReadFile(dir_ / "fresh/made/Contents/MacOS/run"), "binary");
  // The source must be an existing folder: a plain file is refused, although the general copy
  // accepts one.
  EXPECT_FALSE(fu::CopyDirectoryWithDitto(dir_ / "src/Contents/Info.plist", dir_ / "x"));
  EXPECT_FALSE(fu::CopyDirectoryWithDitto(dir_ / "none", dir_ / "x"));
}

TEST_F(FileUtilsTest, Listings) {
  WriteFile(dir_ / "top/a.xml", "");
  WriteFile(dir_ / "top/b.txt", "");
  WriteFile(dir_ / "top/sub/c.xml", "");
  // A folder with a file-like name tells the two filters apart: the flat listings drop it for
  // being a folder, while the recursive extension listing keeps it for its name.
  mkdir((dir_ / "top/folder.xml").c_str(), 0755);
  Link(dir_ / "top/a.xml", dir_ / "top/file-link.xml");
  Link(dir_ / "top/sub", dir_ / "top/sub-link");
  // The name is nothing but the extension. It appears in the plain listings but in none of the
  // extension ones, so something has to stand before the dot.
  WriteFile(dir_ / "top/.xml", "");

  const std::string top = dir_ / "top";
  // The vector starts with an entry to show that listings append. Callers reusing a vector must
  // clear it, as this test does between calls.
  std::vector<std::string> files = {"kept"};
  EXPECT_TRUE(fu::GetFilesInDirectory(top, files, false));
  EXPECT_EQ(files[0], "kept");
  files.erase(files.begin());
  EXPECT_EQ(Relative(top, files),
            (std::vector<std::string>{".xml", "a.xml", "b.txt", "file-link.xml"}));
  files.clear();
  fu::GetFilesInDirectory(top, files, true);
  // Each folder's names are sorted and a folder's contents follow it at once, so "sub/c.xml" comes
  // before "sub-link". Sorting the full paths as text would reverse these two, because "-" sorts
  // before "/".
  EXPECT_EQ(Relative(top, files),
            (std::vector<std::string>{".xml", "a.xml", "b.txt", "file-link.xml", "folder.xml",
                                      "sub", "sub/c.xml", "sub-link"}));

  for (const char* extension : {"xml", ".xml"}) {
    files.clear();
    fu::GetFilesWithExtension(top, extension, files, false);
    EXPECT_EQ(Relative(top, files), (std::vector<std::string>{"a.xml", "file-link.xml"}));
    files.clear();
    fu::GetFilesWithExtension(top, extension, files, true);
    EXPECT_EQ(Relative(top, files),
              (std::vector<std::string>{"a.xml", "file-link.xml", "folder.xml", "sub/c.xml"}));
  }
  files.clear();
  // A missing folder also gives true with nothing added, so the result cannot tell it from an
  // empty one.
  EXPECT_TRUE(fu::GetFilesInDirectory(dir_ / "none", files, true));
  EXPECT_TRUE(files.empty());
}

TEST_F(FileUtilsTest, ContentsComparison) {
  auto tree = [&](const std::string& top) {
    WriteFile(top + "/Contents/Info.plist", "<plist/>");
    // The file is long and its telling bytes come last. The "last byte" case below changes one
    // letter and keeps the size at 200003, so neither comparing sizes nor stopping early would
    // find the difference.
    WriteFile(top + "/Contents/MacOS/run", std::string(200000, 'x') + "end");
    Link("MacOS/run", top + "/Contents/current");
    return top;
  };
  const std::string a = tree(dir_ / "a");
  const std::string b = tree(dir_ / "b");
  EXPECT_TRUE(FileTree::ContentsEqual(a, b));
  EXPECT_TRUE(FileTree::ContentsEqual(a, a));
  // Links at the compared paths themselves are followed.
  EXPECT_TRUE(FileTree::ContentsEqual(Link(a, dir_ / "to-a"), b));

  // The change is a std::function because one of the cases captures the first tree's path, which a
  // plain function pointer cannot hold.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
  } cases[] = {
      {"last byte",
       [](const std::string& t) {
         WriteFile(t + "/Contents/MacOS/run", std::string(200000, 'x') + "enD");
       }},
      {"extra file", [](const std::string& t) { WriteFile(t + "/Contents/extra", ""); }},
      {"link target",
       [](const std::string& t) {
         unlink((t + "/Contents/current").c_str());
         // Both targets lead to the same file, but links are compared by their target text, so the
         // spelling alone makes the trees differ.
         Link("MacOS/../MacOS/run", t + "/Contents/current");
       }},
      // A link in place of an equal file is not entered.
      {"link for a file",
       [&](const std::string& t) {
         unlink((t + "/Contents/Info.plist").c_str());
         Link(a + "/Contents/Info.plist", t + "/Contents/Info.plist");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own new tree, named after it, so that one change cannot hide behind an
    // earlier one.
    const std::string changed = tree(dir_ / c.name);
    c.change(changed);
    EXPECT_FALSE(FileTree::ContentsEqual(a, changed));
  }
  EXPECT_FALSE(FileTree::ContentsEqual(a, dir_ / "missing"));
  // A file and a folder are never equal, and a missing item equals nothing; both give a plain
  // false, with no separate sign of an error.
  EXPECT_FALSE(FileTree::ContentsEqual(a + "/Contents/Info.plist", a + "/Contents"));
}

TEST_F(FileUtilsTest, ReadingTextInItsEncoding) {
  // The rows cover each reading in turn: valid UTF-8, UTF-16 with either byte-order mark, bytes
  // that are neither and so are read as ISO-8859-1, and an empty file. The UTF-16 rows state their
  // length because they contain zero bytes, at which a plain literal would be cut off.
  struct {
    std::string bytes, text;
  } cases[] = {
      {"plain \xc3\xa9t\xc3\xa9", "plain \xc3\xa9t\xc3\xa9"},
      {std::string("\xff\xfeh\0\xe9\0", 6), "h\xc3\xa9"},
      {std::string("\xfe\xff\0h\xd8\x3d\xde\x00", 8), "h\xf0\x9f\x98\x80"},
      {"caf\xe9", "caf\xc3\xa9"},
      {"", ""},
  };
  for (const auto& c : cases) {
    WriteFile(dir_ / "text", c.bytes);
    // A placeholder, so that the empty file has to clear the text and not just leave it alone.
    std::string text = "?";
    EXPECT_TRUE(fu::ReadFileContents(dir_ / "text", text));
    EXPECT_EQ(text, c.text);
  }
  WriteFile(dir_ / "broken", std::string("\xff\xfe\x00\xd8", 4));  // a lone surrogate
  // A byte-order mark settles the encoding: when the rest is malformed the read fails and does not
  // fall back to ISO-8859-1, which would accept any bytes. On failure, also for a folder, the
  // caller's text is untouched.
  std::string text = "kept";
  EXPECT_FALSE(fu::ReadFileContents(dir_ / "broken", text));
  EXPECT_FALSE(fu::ReadFileContents(dir_ / "none", text));
  EXPECT_FALSE(fu::ReadFileContents(dir_.path(), text));
  EXPECT_EQ(text, "kept");
}

TEST_F(FileUtilsTest, AtomicWritesReplaceLinksAndRefuseLinkedFolders) {
  TempDir outside;
  WriteFile(outside / "target", "original");
  Link(outside / "target", dir_ / "link");
  EXPECT_TRUE(CreateFileWithContentAtPath(dir_ / "link", "new", false));
  EXPECT_FALSE(Inspect(dir_ / "link").is_link);
  EXPECT_EQ(ReadFile(dir_ / "link"), "new");
  EXPECT_EQ(ReadFile(outside / "target"), "original");

  // Even with the check skipped, the link is replaced rather than written through.
  Link(outside / "target", dir_ / "link2");
  EXPECT_TRUE(CreateFileWithContentAtPath(dir_ / "link2", "new", true));
  EXPECT_EQ(ReadFile(outside / "target"), "original");

  Link(outside.path(), dir_ / "linked");
  // Here the link is a folder above the file, which moving a new file into place cannot guard
  // against. The link check refuses it; with the check skipped, the write goes through to the
  // outside folder, as the next lines show.
  EXPECT_FALSE(CreateFileWithContentAtPath(dir_ / "linked/file", "x", false));
  EXPECT_FALSE(Inspect(outside / "file").exists);
  EXPECT_TRUE(CreateFileWithContentAtPath(dir_ / "linked/file", "x", true));
  EXPECT_EQ(ReadFile(outside / "file"), "x");
  EXPECT_FALSE(CreateFileWithContentAtPath("", "x", true));
  // Missing folders are not created on the way, unlike with a copy.
  EXPECT_FALSE(CreateFileWithContentAtPath(dir_ / "no/parent", "x", true));
  // A file made for a user is that user's alone; a root process hands it over.
  ASSERT_TRUE(CreateFileWithContentAtPath(dir_ / "owned", "x", false, std::pair{65534u, 65534u}));
  EXPECT_EQ(Inspect(dir_ / "owned").mode, 0600u);
  // Only root can hand the file over. For any other process the file stays its own, though the
  // mode is 0600 all the same.
  if (geteuid() == 0) {
    EXPECT_EQ(Inspect(dir_ / "owned").uid, 65534u);
  }
  // Nothing is left aside.
  std::vector<std::string> files;
  // A temporary file left by any write above, including the refused ones, would appear as an extra
  // name. The linked folder is listed but not entered, so the file written through it does not
  // appear.
  fu::GetFilesInDirectory(dir_.path(), files, true);
  EXPECT_EQ(Relative(dir_.path(), files),
            (std::vector<std::string>{"link", "link2", "linked", "owned"}));
}

TEST_F(FileUtilsTest, CreatingFolders) {
  LogCapture log;
  EXPECT_TRUE(fu::CreateDirectoryRecursive(dir_.path(), nullptr, true));
  EXPECT_TRUE(fu::CreateDirectoryRecursive(dir_ / "a/b/c", nullptr, false));
  EXPECT_TRUE(Inspect(dir_ / "a/b/c").is_dir);

  mkdir((dir_ / "shared").c_str(), 0755);
  if (geteuid() == 0)
    chown((dir_ / "shared").c_str(), 65534, 65534);
  // With this mask a folder requested as 0775 would come out as 0700, so finding 0775 proves the
  // mode is set explicitly afterwards. The mask belongs to the whole process and is restored
  // straight after the call.
  const mode_t oldMask = umask(077);
  EXPECT_TRUE(fu::CreateDirectory(dir_ / "shared/x/y", true, nullptr));
  umask(oldMask);
  for (const char* made : {"shared/x", "shared/x/y"}) {
    EXPECT_EQ(Inspect(dir_ / made).mode, 0775u) << made;
    if (geteuid() == 0) {
      // Both new folders take the owner of "shared", the nearest folder that existed before the
      // call.
      EXPECT_EQ(Inspect(dir_ / made).uid, 65534u) << made;
    }
  }
  EXPECT_TRUE(log.contains(
      " shouldSetPermission is true, parent folder found  =  " + dir_ / "shared" + " "));

  // The nearest existing item is a link: only the mode is given.
  TempDir outside;
  Link(outside.path(), dir_ / "via-link");
  log.clear();
  EXPECT_TRUE(fu::CreateDirectoryRecursive(dir_ / "via-link/new", nullptr, true));
  EXPECT_EQ(Inspect(outside / "new").mode, 0775u);
  // A single line is logged on this path, so adding a message to the link case breaks the test.
  EXPECT_EQ(log.lines().size(), 1u);

  WriteFile(dir_ / "file", "x");
  // Something exists at the path, but it is not a folder, so this is a failure and not the "exists
  // already" success.
  EXPECT_FALSE(fu::CreateDirectoryRecursive(dir_ / "file", nullptr, false));
  EXPECT_FALSE(fu::CreateDirectoryRecursive(dir_ / "file/sub", nullptr, false));
  EXPECT_TRUE(log.contains("Failed to create directory at path ex " + dir_ / "file/sub" + " "));
  EXPECT_FALSE(fu::CreateDirectoryRecursive("", nullptr, false));
}

TEST_F(FileUtilsTest, Renaming) {
  LogCapture log;
  WriteFile(dir_ / "from", "x");
  EXPECT_TRUE(fu::RenamePath(dir_ / "from", dir_ / "to", nullptr));
  EXPECT_EQ(ReadFile(dir_ / "to"), "x");
  // The first rename moved the source away, so the same call now fails with errno 2. The message
  // carries both the number and the system's text for it.
  EXPECT_FALSE(fu::RenamePath(dir_ / "from", dir_ / "to", nullptr));
  EXPECT_TRUE(
      log.contains("Failed to rename Error code (2:No such file or directory) the directory from " +
                   dir_ / "from" + " to " + dir_ / "to" + "."));
}

TEST_F(FileUtilsTest, Bundles) {
  // The bundle lies in the redirected root's opt folder and is not registered anywhere in this
  // test, so finding it by identifier has to work from the folder alone.
  const std::string app = root_ / "opt/Client.app";
  WriteFile(app + "/Contents/Info.plist",
            "<plist><dict><key>CFBundleIdentifier</key><string>com.talvo.client</string>"
            "<key>CFBundleExecutable</key><string>Client</string>"
            "<key>CFBundleShortVersionString</key><string>4.2.1</string></dict></plist>");
  // An empty file is enough: the executable's path is given when the file exists, whatever its
  // content or mode.
  WriteFile(app + "/Contents/MacOS/Client", "");
  std::string value = "kept";
  EXPECT_TRUE(fu::GetBundleShortVersion(app + "/", value));
  EXPECT_EQ(value, "4.2.1");
  EXPECT_TRUE(fu::GetBundleExecutablePath(app, value));
  EXPECT_EQ(value, app + "/Contents/MacOS/Client");
  EXPECT_TRUE(fu::GetApplicationPathForBundleId("com.talvo.client", value));
  EXPECT_EQ(value, app);

  // A bundle naming an executable outside itself, or none, has none.
  const std::string bad = dir_ / "Bad.app";
  WriteFile(
      bad + "/Contents/Info.plist",
      "<plist><dict><key>CFBundleExecutable</key><string>../../../bin/sh</string></dict></plist>");
  value = "kept";
  EXPECT_FALSE(fu::GetBundleExecutablePath(bad, value));
  // This property list has no version entry, and the next bundle does not exist at all. Both fail
  // without touching the caller's value, which is checked once for all three calls.
  EXPECT_FALSE(fu::GetBundleShortVersion(bad, value));
  EXPECT_FALSE(fu::GetBundleShortVersion(dir_ / "None.app", value));
  EXPECT_EQ(value, "kept");

  platform::RegisterApplication("com.talvo.trashed", "/home/u/.Trash/Old.app");
  platform::RegisterApplication("com.talvo.trashed2", "/home/u/.local/share/Trash/files/Old.app");
  EXPECT_FALSE(fu::GetApplicationPathForBundleId("com.talvo.trashed", value));
  EXPECT_FALSE(fu::GetApplicationPathForBundleId("com.talvo.trashed2", value));
  EXPECT_FALSE(fu::GetApplicationPathForBundleId("", value));
  EXPECT_EQ(value, "kept");
  // Registrations outlast the test, so they are dropped here to keep later lookups from seeing
  // them.
  platform::ClearRegisteredApplications();
}

// The attach tool is a fake that records its calls; the mount table and the
// loop devices are fakes under the test folder.
TEST_F(FileUtilsTest, DiskImagesThroughTheAttachTool) {
  const std::string r = dir_.path();
  // The script appends its arguments to "calls" and exits with the number stored in "status".
  // Rewriting that one file later turns success into failure without changing the tool.
  WriteFile(r + "/tool",
            "#!/bin/sh\necho \"$@\" >> \"" + r + "/calls\"\nexit $(cat \"" + r + "/status\")\n");
  chmod((r + "/tool").c_str(), 0755);
  WriteFile(r + "/status", "0");
  WriteFile(r + "/images/product.dmg", "image");
  mkdir((r + "/mnt").c_str(), 0755);
  mkdir((r + "/mnt/earlier").c_str(), 0755);
  // The second entry says that loop1 is mounted at mnt/earlier, and the backing file written next
  // says that loop1 holds the product image. Finding an earlier attachment means going from image
  // to loop device to mount point, so the two fakes must agree on the device name.
  WriteFile(r + "/mountinfo", "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n2 1 7:1 / " + r +
                                  "/mnt/earlier ro - hfsplus /dev/loop1 ro\n");
  WriteFile(r + "/sys/block/loop1/loop/backing_file", r + "/images/product.dmg\n");
  platform::SetDiskImageTool(r + "/tool");
  platform::SetMountTablePathForTesting(r + "/mountinfo");
  platform::SetBlockDeviceFolderForTesting(r + "/sys/block");

  LogCapture log;
  std::string mounted;
  // Neither of the two values the call may give, so a result that was never written shows up.
  uint8_t newly = 7;
  EXPECT_TRUE(
      fu::MountDiskImage(r + "/images/product.dmg", r + "/mnt/new", mounted, newly, nullptr));
  EXPECT_EQ(mounted, r + "/mnt/new");
  EXPECT_EQ(newly, 1);
  EXPECT_TRUE(fu::UnmountDiskImage(r + "/mnt/new", nullptr));
  // The whole record is compared: one attach with image and mount point in that order, then one
  // detach, and no further calls.
  EXPECT_EQ(ReadFile(r + "/calls"),
            "attach " + r + "/images/product.dmg " + r + "/mnt/new\ndetach " + r + "/mnt/new\n");
  EXPECT_TRUE(log.lines().empty());

  // The attach fails: an earlier attachment of the same image is found.
  WriteFile(r + "/status", "1");
  // The image is named by a roundabout path on purpose. It only matches the backing file once both
  // are compared as the same file or as resolved paths, not as given text.
  EXPECT_TRUE(fu::MountDiskImage(r + "/images/../images/product.dmg", r + "/mnt/new", mounted,
                                 newly, nullptr));
  // The place reported is the one from the mount table, not the one asked for, so callers must go
  // on with the returned path.
  EXPECT_EQ(mounted, r + "/mnt/earlier");
  EXPECT_EQ(newly, 0);
  EXPECT_TRUE(log.contains("NOTE Failed to mount the package dmg. checking if already mounted..."));

  // Not attached anywhere, or the table unreadable: false with no mounted path.
  WriteFile(r + "/images/other.dmg", "image");
  EXPECT_FALSE(
      fu::MountDiskImage(r + "/images/other.dmg", r + "/mnt/new", mounted, newly, nullptr));
  EXPECT_EQ(mounted, "");
  platform::SetMountTablePathForTesting(r + "/missing");
  // Set by hand because the previous call already left it empty; a failed mount has to clear
  // whatever path was there.
  mounted = "stale";
  EXPECT_FALSE(
      fu::MountDiskImage(r + "/images/product.dmg", r + "/mnt/new", mounted, newly, nullptr));
  EXPECT_EQ(mounted, "");
  EXPECT_TRUE(log.contains("Error Failed to find the already mounted location ...."));
  // The status file still says 1 from the failed attach, so the detach fails too.
  EXPECT_FALSE(fu::UnmountDiskImage(r + "/mnt/new", nullptr));
  EXPECT_TRUE(log.contains("Error Failed to unmount"));

  // These overrides are not covered by the fixture, so they are reset here. The test uses EXPECT
  // throughout; an ASSERT that failed would return early and leave them set for the tests that
  // follow.
  platform::SetDiskImageTool("");
  platform::SetMountTablePathForTesting("");
  platform::SetBlockDeviceFolderForTesting("");
}

}  // namespace
}  // namespace NelvoUtils
