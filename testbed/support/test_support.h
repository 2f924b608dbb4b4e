#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/console_user.h"

namespace testsupport {

// A fresh folder under the system's temporary folder, removed with everything
// in it (links are removed, never followed) when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `relative` under the folder.
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// Polls `condition` until it holds: at first every millisecond, then less
// often, up to every 20 ms. False once `limit` (real time) has passed without
// it: a ceiling for a failing test, never a measure of the work, so far above
// the time the work takes on a loaded machine.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::steady_clock::duration limit = std::chrono::seconds(60));

// The threads this process has, as /proc/self/task lists them. A thread that
// was joined can stay listed a moment after the join returns.
size_t ThreadCount();

// Writes `contents` to `path`, creating missing parent folders.
void WriteFile(const std::string& path, const std::string& contents);
std::string ReadFile(const std::string& path);

struct FileFacts {
  bool exists = false;
  bool is_dir = false;
  bool is_link = false;
  mode_t mode = 0;  // permission bits only
  uid_t uid = 0;
  gid_t gid = 0;
};
FileFacts Inspect(const std::string& path);

// Runs `action` in a child process of this one that has dropped every id and
// its groups to `uid` (and gid `uid`): another local user, for tests that run
// as root. The action makes only plain system calls (the child of a threaded
// process) and returns its exit status; -1 when it could not run.
int RunAsUser(uid_t uid, const std::function<int()>& action);

// Sets an environment variable for the lifetime of the object, then puts back
// what it found: the test binaries' own throw-away folders are variables too,
// and a later test in the same process must still find them.
class ScopedEnvironmentVariable {
 public:
  ScopedEnvironmentVariable(std::string name, const std::string& value);
  ~ScopedEnvironmentVariable();
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// Gives the host layer a console user (or none) for the lifetime of the object,
// then puts back the override it found.
class ScopedConsoleUser {
 public:
  explicit ScopedConsoleUser(std::optional<platform::UserAccount> user);
  ~ScopedConsoleUser();
  ScopedConsoleUser(const ScopedConsoleUser&) = delete;
  ScopedConsoleUser& operator=(const ScopedConsoleUser&) = delete;

 private:
  std::optional<std::optional<platform::UserAccount>> saved_;
};

// Moves this process into a mount namespace of its own, its mounts private to
// it and the programs it starts, so a test can mount a small or read-only
// file system where a run writes. Call it while the process has one thread
// (unshare refuses otherwise); false when the process may not, and the test
// then skips.
bool UnshareMounts();

// A tmpfs of `kilobytes` at `folder` (made when missing), read-only when
// asked, until the object goes: a full disk or an unwritable folder that
// even root meets.
class TmpfsMount {
 public:
  TmpfsMount(std::string folder, size_t kilobytes, bool readOnly);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool mounted() const { return mounted_; }
  // Gives the volume `kilobytes` in all, keeping what it holds: room made
  // on a full disk.
  bool Resize(size_t kilobytes);

 private:
  std::string folder_;
  bool mounted_ = false;
};

// The unprivileged account tests hand folders to (nobody), with a home of the
// caller's choice.
platform::UserAccount NobodyWithHome(const std::string& home);

// The desktop opener's double (testbed/doubles/opener_recorder_main.cc) for a
// test that runs as root: a copy of the program at FOLDER/opener-recorder and
// FOLDER/home, a home handed to nobody, the console user it is started as
// (FOLDER is opened to every user). Each start appends "<euid> <argument>..."
// to opened-addresses in that home.
class OpenerRecorder {
 public:
  // Lays out the copy of `program` and the home; false when they cannot be.
  bool LayOut(const std::string& folder, const std::string& program);
  const std::string& path() const { return path_; }
  const std::string& home() const { return home_; }
  // The lines recorded so far, sorted: each start runs on its own, so their
  // order is not kept.
  std::vector<std::string> Lines() const;
  // The lines once `count` are there (awaited through WaitUntil, far beyond
  // a start's time).
  std::vector<std::string> Lines(size_t count) const;

 private:
  std::string path_;
  std::string home_;
};

// A machine of the process's own, set up in every test binary's main before the
// tests run: a fresh folder under /tmp holding
//   root/   the system root (SetRootForTesting)
//   home/     the console user's home (nobody's, SetConsoleUserForTesting),
//             also HOME and the XDG folders of the environment
//   tmp/      the machine-wide temporary folder: the machine-wide prefix is the
//             folder itself, so MachineWideName("/tmp/x") is tmp/x here
//   scratch/  TMPDIR, so every TempDir and std::filesystem temporary lands here
// and a System V IPC namespace of its own (when the process may make one), so
// a lock set keyed on one of its folders never meets another test's set, nor
// one an earlier run left under the same key.
// Only the process that made the folder removes it (a death test's child
// leaves it to its parent). A test binary started by a test (it finds the
// folder in VANDRY_TEST_MACHINE) works on its parent's machine.
class ThrowAwayMachine {
 public:
  ThrowAwayMachine();
  ~ThrowAwayMachine();
  ThrowAwayMachine(const ThrowAwayMachine&) = delete;
  ThrowAwayMachine& operator=(const ThrowAwayMachine&) = delete;

  // The instance made in main; none before.
  static const ThrowAwayMachine* Current();
  const std::string& folder() const { return folder_; }
  std::string root() const { return folder_ + "/root"; }
  std::string home() const { return folder_ + "/home"; }

 private:
  void Apply();

  std::string folder_;
  pid_t owner_ = 0;  // 0: adopted from the parent
};

}  // namespace testsupport
