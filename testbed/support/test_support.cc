#include "testbed/support/test_support.h"

#include <dirent.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/host_root.h"
#include "platform/machine_names.h"

namespace testsupport {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vandry-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

int RunAsUser(uid_t uid, const std::function<int()>& action) {
  const pid_t pid = fork();
  if (pid < 0)
    return -1;
  if (pid == 0) {
    const gid_t gid = static_cast<gid_t>(uid);
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
        setresuid(uid, uid, uid) != 0)
      _exit(126);
    _exit(action());
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::chrono::milliseconds pause(1);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return true;
}

size_t ThreadCount() {
  size_t count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] != '.')
        ++count;
    }
    closedir(tasks);
  }
  return count;
}

void WriteFile(const std::string& path, const std::string& contents) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  if (!out)
    throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

FileFacts Inspect(const std::string& path) {
  FileFacts facts;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0)
    return facts;
  facts.exists = true;
  facts.is_dir = S_ISDIR(st.st_mode);
  facts.is_link = S_ISLNK(st.st_mode);
  facts.mode = st.st_mode & 07777;
  facts.uid = st.st_uid;
  facts.gid = st.st_gid;
  return facts;
}

ScopedEnvironmentVariable::ScopedEnvironmentVariable(std::string name, const std::string& value)
    : name_(std::move(name)) {
  if (const char* found = std::getenv(name_.c_str()))
    saved_ = found;
  setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable() {
  if (saved_)
    setenv(name_.c_str(), saved_->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

ScopedConsoleUser::ScopedConsoleUser(std::optional<platform::UserAccount> user)
    : saved_(platform::ConsoleUserOverride()) {
  platform::SetConsoleUserForTesting(std::move(user));
}

ScopedConsoleUser::~ScopedConsoleUser() {
  if (saved_)
    platform::SetConsoleUserForTesting(*saved_);
  else
    platform::ClearConsoleUserOverride();
}

bool UnshareMounts() {
  return unshare(CLONE_NEWNS) == 0 &&
         mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

TmpfsMount::TmpfsMount(std::string folder, size_t kilobytes, bool readOnly)
    : folder_(std::move(folder)) {
  std::filesystem::create_directories(folder_);
  const std::string options = "size=" + std::to_string(kilobytes) + "k,mode=0755";
  mounted_ =
      mount("tmpfs", folder_.c_str(), "tmpfs", readOnly ? MS_RDONLY : 0, options.c_str()) == 0;
}

bool TmpfsMount::Resize(size_t kilobytes) {
  const std::string options = "size=" + std::to_string(kilobytes) + "k";
  return mounted_ && mount("tmpfs", folder_.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) == 0;
}

TmpfsMount::~TmpfsMount() {
  if (mounted_)
    umount2(folder_.c_str(), MNT_DETACH);
}

platform::UserAccount NobodyWithHome(const std::string& home) {
  return platform::UserAccount{65534, 65534, "vandry-test-nobody", home};
}

bool OpenerRecorder::LayOut(const std::string& folder, const std::string& program) {
  path_ = folder + "/opener-recorder";
  home_ = folder + "/home";
  std::error_code error;
  return chmod(folder.c_str(), 0755) == 0 && std::filesystem::copy_file(program, path_, error) &&
         chmod(path_.c_str(), 0755) == 0 && mkdir(home_.c_str(), 0700) == 0 &&
         chown(home_.c_str(), 65534, 65534) == 0;
}

std::vector<std::string> OpenerRecorder::Lines() const {
  std::vector<std::string> lines;
  const std::string text = ReadFile(home_ + "/opened-addresses");
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::vector<std::string> OpenerRecorder::Lines(size_t count) const {
  std::vector<std::string> lines;
  WaitUntil([&] {
    lines = Lines();
    return lines.size() >= count;
  });
  return lines;
}

namespace {
const ThrowAwayMachine* g_machine = nullptr;
// Names the machine's folder to test binaries a test starts.
constexpr char kVariable[] = "VANDRY_TEST_MACHINE";
}  // namespace

ThrowAwayMachine::ThrowAwayMachine() : owner_(getpid()) {
  // A test binary a test starts again (to kill it midway, say) works on its
  // parent's machine, which the parent removes.
  struct stat st {};
  if (const char* inherited = std::getenv(kVariable);
      inherited != nullptr && lstat(inherited, &st) == 0 && S_ISDIR(st.st_mode)) {
    folder_ = inherited;
    owner_ = 0;
    Apply();
    return;
  }
  // Under /tmp itself, not TMPDIR: an enclosing run's TMPDIR may be another
  // process's throw-away folder.
  std::string pattern = "/tmp/vandry-machine-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  folder_ = pattern;
  // Programs a test runs as another account must reach what lies below.
  if (chmod(folder_.c_str(), 0755) != 0)
    throw std::runtime_error("cannot open " + folder_ + " to others");
  for (const char* sub : {"/root", "/home", "/tmp", "/scratch"}) {
    if (mkdir((folder_ + sub).c_str(), 0755) != 0)
      throw std::runtime_error("cannot make " + folder_ + sub);
  }
  // The console user owns its home, as on a real machine.
  if (geteuid() == 0 && chown(home().c_str(), 65534, 65534) != 0)
    throw std::runtime_error("cannot hand " + home() + " to nobody");
  setenv(kVariable, folder_.c_str(), 1);
  // System V sets are keyed by ftok, which keeps only the low 16 bits of a key
  // folder's inode: two tests' folders, or a fresh folder and one whose inode
  // the file system hands out again while a set keyed on it is left behind,
  // name one set. In a key space of the process's own its sets meet no other
  // process's; the programs a test starts share it, and it goes with the last
  // of them. unshare moves only the calling thread: this runs before any other
  // is started.
  if (unshare(CLONE_NEWIPC) != 0)
    std::fprintf(stderr,
                 "No System V key space of this test run's own (%s): its locks share the "
                 "machine's\n",
                 std::strerror(errno));
  Apply();
}

void ThrowAwayMachine::Apply() {
  setenv("TMPDIR", (folder_ + "/scratch").c_str(), 1);
  setenv("HOME", home().c_str(), 1);
  setenv("XDG_CACHE_HOME", (home() + "/.cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home() + "/.config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home() + "/.local/share").c_str(), 1);
  setenv("XDG_STATE_HOME", (home() + "/.local/state").c_str(), 1);
  platform::SetRootForTesting(root());
  platform::SetMachineWidePrefixForTesting(folder_);
  platform::SetConsoleUserForTesting(NobodyWithHome(home()));
  g_machine = this;
}

ThrowAwayMachine::~ThrowAwayMachine() {
  g_machine = nullptr;
  if (getpid() != owner_)
    return;
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

const ThrowAwayMachine* ThrowAwayMachine::Current() {
  return g_machine;
}

}  // namespace testsupport
