#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "nelvoutils/system_level_mutex.h"
#include "nelvoutils/system_level_semaphore.h"
#include "nelvoutils/system_v_set.h"
#include "platform/host_root.h"
#include "platform/machine_names.h"
#include "testbed/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using NelvoUtils::IsSystemLevelMutexLocked;
using NelvoUtils::SystemLevelMutex;

// A forked process that answers each command byte with handler(command).
class ChildProcess {
 public:
  explicit ChildProcess(std::function<char(char)> handler) {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0)
      throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      close(toChild[1]);
      close(fromChild[0]);
      char command;
      while (read(toChild[0], &command, 1) == 1) {
        char reply = handler(command);
        if (write(fromChild[1], &reply, 1) != 1)
          break;
      }
      _exit(0);
    }
    close(toChild[0]);
    close(fromChild[1]);
    toChild_ = toChild[1];
    fromChild_ = fromChild[0];
  }
  ~ChildProcess() {
    close(toChild_);  // the child leaves its loop and exits
    close(fromChild_);
    Reap();
  }

  // The child's reply; 0 when it is gone.
  char Ask(char command) {
    char reply = 0;
    if (write(toChild_, &command, 1) != 1 || read(fromChild_, &reply, 1) != 1)
      return 0;
    return reply;
  }

  void Kill() {
    kill(pid_, SIGKILL);
    Reap();
  }

 private:
  void Reap() {
    if (pid_ > 0)
      waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int toChild_ = -1, fromChild_ = -1;
};

char Answer(bool ok) {
  return ok ? '1' : '0';
}

// l: lock, u: unlock, w: wait for release.
std::function<char(char)> MutexCommands(int id) {
  auto mutex = std::make_shared<std::optional<SystemLevelMutex>>();
  return [id, mutex](char command) -> char {
    if (!*mutex)
      mutex->emplace(id);
    switch (command) {
      case 'l':
        return Answer((*mutex)->lock());
      case 'u':
        return Answer((*mutex)->unlock());
      case 'w':
        return Answer((*mutex)->waitForRelease());
    }
    return '?';
  };
}

// a: acquire, r: release.
std::function<char(char)> SemaphoreCommands(int id, int maximum) {
  auto semaphore = std::make_shared<std::optional<SystemLevelSemaphore>>();
  return [=](char command) -> char {
    if (!*semaphore)
      semaphore->emplace(id, maximum, SystemLevelSemaphore::kInTemporaryFolder, "");
    switch (command) {
      case 'a':
        return Answer((*semaphore)->tryAcquire());
      case 'r':
        return Answer((*semaphore)->release());
    }
    return '?';
  };
}

// Every test keys its locks on a folder of its own (through the machine-wide
// prefix) and removes the sets it made.
class SystemLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetMachineWidePrefixForTesting(dir_.path());
    ASSERT_EQ(mkdir((dir_ / "tmp").c_str(), 0755), 0);
  }
  void TearDown() override {
    for (int id : ids_) {
      int set = semget(KeyOf(id), 0, 0);
      if (set >= 0)
        semctl(set, 0, IPC_RMID);
    }
    platform::SetMachineWidePrefixForTesting("");
  }

  // Names an id the test uses: its set is removed after the test.
  void Use(int id) { ids_.insert(id); }
  key_t KeyOf(int id) { return ftok((dir_ / "tmp").c_str(), id); }
  bool SetExists(int id) { return semget(KeyOf(id), 0, 0) >= 0; }
  int Value(int id, int index) { return nelvo::sysv::Value(semget(KeyOf(id), 0, 0), index); }

  testsupport::TempDir dir_;
  std::set<int> ids_;
};

TEST(SystemLockKeyTest, ProductionKeysOnTmpItself) {
  const std::string testPrefix = platform::MachineWidePrefix();
  platform::SetMachineWidePrefixForTesting("");
  EXPECT_EQ(nelvo::sysv::LockKeyFolder(), "/tmp");
  platform::SetMachineWidePrefixForTesting(testPrefix);
}

// A set another process of the machine holds under a test's key (a test
// beside it whose folder shares the low bits of the inode, or a lock an
// earlier run left behind) is out of the test's sight, and the test's own
// lock leaves it alone. The other process is one in the key space of the
// process that started the test binary.
TEST_F(SystemLockTest, ASetHeldOutsideTheTestUnderItsKeyIsOutOfSight) {
  const std::string outside = "/proc/" + std::to_string(getppid()) + "/ns/ipc";
  int toOutside[2], fromOutside[2];
  ASSERT_EQ(pipe(toOutside), 0);
  ASSERT_EQ(pipe(fromOutside), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(toOutside[1]);
    close(fromOutside[0]);
    // The first of a few ids whose key the machine does not hold yet: a held
    // set (value 0) of root's, 0600, as root's lock is.
    char planted = 0;
    int set = -1;
    const int ns = open(outside.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWIPC) != 0)
      planted = 'x';
    for (char id = 90; planted == 0 && id < 100; ++id) {
      set = semget(KeyOf(id), 1, IPC_CREAT | IPC_EXCL | 0600);
      if (set >= 0)
        planted = id;
    }
    char command = 0;
    if (write(fromOutside[1], &planted, 1) == 1 && read(toOutside[0], &command, 1) == 1) {
      semid_ds facts{};
      const char untouched = semctl(set, 0, IPC_STAT, &facts) == 0 &&
                                     (facts.sem_perm.mode & 0777) == 0600 &&
                                     nelvo::sysv::Value(set, 0) == 0
                                 ? '1'
                                 : '0';
      if (write(fromOutside[1], &untouched, 1) == 1)
        while (read(toOutside[0], &command, 1) > 0) {
        }
    }
    // Gone with the test, whatever became of it.
    if (set >= 0)
      semctl(set, 0, IPC_RMID);
    _exit(0);
  }
  close(toOutside[0]);
  close(fromOutside[1]);
  char planted = 0, untouched = 0;
  const bool told = read(fromOutside[0], &planted, 1) == 1;
  const auto finish = [&] {
    close(toOutside[1]);
    close(fromOutside[0]);
    waitpid(pid, nullptr, 0);
  };
  if (!told || planted == 0 || planted == 'x') {
    finish();
    if (planted == 'x')
      GTEST_SKIP() << "this process may not enter the key space of " << outside;
    FAIL() << "no set could be made outside the test";
  }
  const int id = planted;
  Use(id);
  EXPECT_FALSE(SetExists(id));
  SystemLevelMutex mine(id, SystemLevelMutex::Sharing::kUser);
  EXPECT_TRUE(mine.lock());
  EXPECT_TRUE(mine.unlock());
  const char check = 'v';
  EXPECT_TRUE(write(toOutside[1], &check, 1) == 1 && read(fromOutside[0], &untouched, 1) == 1);
  EXPECT_EQ(untouched, '1');
  finish();
}

TEST_F(SystemLockTest, MutexObjectsInOneProcessExcludeEachOther) {
  Use(10);
  SystemLevelMutex first(10), second(10);
  EXPECT_FALSE(first.isLocked());
  EXPECT_FALSE(SetExists(10));  // asking creates nothing
  EXPECT_TRUE(first.waitForRelease());

  ASSERT_TRUE(first.lock());
  EXPECT_TRUE(first.lock());  // held already: no second unit
  EXPECT_EQ(Value(10, 0), 0);
  EXPECT_TRUE(first.isLocked());
  EXPECT_TRUE(IsSystemLevelMutexLocked(10));
  EXPECT_FALSE(second.lock());
  EXPECT_FALSE(first.waitForRelease());  // would wait for itself

  EXPECT_TRUE(first.unlock());
  EXPECT_TRUE(first.unlock());  // not held: nothing to do
  EXPECT_EQ(Value(10, 0), 1);
  EXPECT_FALSE(IsSystemLevelMutexLocked(10));
  EXPECT_TRUE(second.lock());
  EXPECT_FALSE(first.lock());
}

TEST_F(SystemLockTest, IdsSharingTheirLowEightBitsNameOneMutex) {
  struct Case {
    int held, asked;
    bool same;
  } cases[] = {{1, 257, true}, {257, 1, true}, {36875944, 36875944 & 0xff, true}, {1, 2, false}};
  for (const Case& c : cases) {
    Use(c.held);
    Use(c.asked);
    SystemLevelMutex holder(c.held);
    ASSERT_TRUE(holder.lock());
    EXPECT_EQ(IsSystemLevelMutexLocked(c.asked), c.same) << c.held << " " << c.asked;
    EXPECT_EQ(SystemLevelMutex(c.asked).lock(), !c.same) << c.held << " " << c.asked;
  }
}

TEST_F(SystemLockTest, TheMutexExcludesASecondProcess) {
  Use(20);
  ChildProcess child(MutexCommands(20));
  SystemLevelMutex mine(20);

  ASSERT_EQ(child.Ask('l'), '1');
  EXPECT_TRUE(mine.isLocked());
  EXPECT_FALSE(mine.lock());

  EXPECT_EQ(child.Ask('u'), '1');
  EXPECT_TRUE(mine.lock());
  EXPECT_EQ(child.Ask('l'), '0');

  EXPECT_TRUE(mine.unlock());
  EXPECT_EQ(child.Ask('w'), '1');  // free: returns at once
  EXPECT_EQ(child.Ask('l'), '1');
}

TEST_F(SystemLockTest, AHolderKilledWithSigkillReleasesTheMutex) {
  Use(30);
  ChildProcess holder(MutexCommands(30));
  ASSERT_EQ(holder.Ask('l'), '1');

  SystemLevelMutex mine(30);
  std::atomic<bool> released{false};
  std::atomic<bool> waitResult{false};
  std::thread waiter([&] {
    SystemLevelMutex other(30);
    waitResult = other.waitForRelease();
    released = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(released.load());  // blocked while the other process holds it
  EXPECT_FALSE(mine.lock());

  holder.Kill();
  waiter.join();
  EXPECT_TRUE(waitResult.load());
  EXPECT_FALSE(mine.isLocked());  // the wait gave the lock straight back
  EXPECT_TRUE(mine.lock());
}

// Root's own lock is a set of root's alone: one another user made first under
// its key, and holds for good (no undo), is removed and root takes its own,
// which the other user can neither take nor wait on.
TEST_F(SystemLockTest, RootsLockIsASetOfRootsAlone) {
  constexpr uid_t kOther = 65533;
  Use(50);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const key_t key = KeyOf(50);
  ASSERT_EQ(testsupport::RunAsUser(kOther,
                                   [key] {
                                     const int set = semget(key, 1, IPC_CREAT | IPC_EXCL | 0600);
                                     return set >= 0 && nelvo::sysv::SetValue(set, 0, 0) ? 0 : 1;
                                   }),
            0);
  SystemLevelMutex mine(50, SystemLevelMutex::Sharing::kUser);
  ASSERT_TRUE(mine.lock());
  semid_ds facts{};
  ASSERT_EQ(semctl(semget(key, 0, 0), 0, IPC_STAT, &facts), 0);
  EXPECT_EQ(facts.sem_perm.cuid, 0u);
  EXPECT_EQ(facts.sem_perm.uid, 0u);
  EXPECT_EQ(facts.sem_perm.mode & 0777, 0600u);
  EXPECT_EQ(testsupport::RunAsUser(kOther,
                                   [key] {
                                     sembuf take{0, -1, IPC_NOWAIT};
                                     const int set = semget(key, 0, 0);
                                     return set >= 0 && semop(set, &take, 1) == 0 ? 1 : 0;
                                   }),
            0);
}

// The lock of a user other than root, in processes of that user.
class UserLockTest : public SystemLockTest {
 protected:
  static constexpr uid_t kUser = 65534, kOther = 65533;
  using Sharing = SystemLevelMutex::Sharing;

  void SetUp() override {
    SystemLockTest::SetUp();
    savedRoot_ = platform::Root();
    platform::SetRootForTesting(dir_.path());
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    for (uid_t uid : {kUser, kOther})
      ASSERT_TRUE(PrivateFolder(Runtime(uid), uid, 0700));
  }
  void TearDown() override {
    platform::SetRootForTesting(savedRoot_);
    SystemLockTest::TearDown();
  }

  // A folder of `uid`'s with `mode`.
  bool PrivateFolder(const std::string& path, uid_t uid, mode_t mode) {
    return mkdir(path.c_str(), mode) == 0 && chown(path.c_str(), uid, uid) == 0 &&
           chmod(path.c_str(), mode) == 0;
  }
  std::string Runtime(uid_t uid) { return dir_ / ("run-" + std::to_string(uid)); }
  std::string Home() { return dir_ / "home"; }

  // The user has no home unless a test makes it.
  testsupport::ScopedConsoleUser consoleUser_{testsupport::NobodyWithHome(dir_ / "home")};
  std::string savedRoot_;

  // Every key the user's lock of `id` was ever under: ftok's, and ftok's mixed
  // with the user id.
  std::vector<key_t> UserKeys(int id, uid_t user) {
    const key_t key = KeyOf(id);
    uint32_t mixed = static_cast<uint32_t>(key) ^ (static_cast<uint32_t>(user) * 2654435761u);
    if (mixed == 0 || mixed == UINT32_MAX)
      mixed ^= 0x5a5a5a5au;
    return {key, static_cast<key_t>(mixed)};
  }

  // Commands (l, u, w as for MutexCommands, i: is locked) answered by a
  // process of `uid`, whose runtime folder is `runtime`.
  std::unique_ptr<ChildProcess> UserProcess(uid_t uid, const std::string& runtime, int id) {
    testsupport::ScopedEnvironmentVariable folder("XDG_RUNTIME_DIR", runtime);
    testsupport::ScopedEnvironmentVariable state("XDG_STATE_HOME", Home() + "/.local/state");
    auto mutex = std::make_shared<std::optional<SystemLevelMutex>>();
    auto dropped = std::make_shared<bool>(false);
    return std::make_unique<ChildProcess>([=](char command) -> char {
      if (!*dropped) {
        const gid_t gid = static_cast<gid_t>(uid);
        if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
            setresuid(uid, uid, uid) != 0)
          return 'x';
        *dropped = true;
        mutex->emplace(id, Sharing::kUser);
      }
      switch (command) {
        case 'l':
          return Answer((*mutex)->lock());
        case 'u':
          return Answer((*mutex)->unlock());
        case 'w':
          return Answer((*mutex)->waitForRelease());
        case 'i':
          return Answer((*mutex)->isLocked());
      }
      return '?';
    });
  }
};

// Nothing another local user makes first stops a user taking their own lock:
// not a set held for good under any key the lock was ever under, nor anything
// in the shared folders. The other user can neither take nor hold it, and its
// own lock is another one.
TEST_F(UserLockTest, AUsersLockIsThatUsersAlone) {
  Use(50);
  const std::vector<key_t> keys = UserKeys(50, kUser);
  for (key_t key : keys) {
    EXPECT_EQ(testsupport::RunAsUser(kOther,
                                     [key] {
                                       const int set = semget(key, 1, IPC_CREAT | IPC_EXCL | 0666);
                                       return set >= 0 && nelvo::sysv::SetValue(set, 0, 0) ? 0 : 1;
                                     }),
              0);
  }

  auto user = UserProcess(kUser, Runtime(kUser), 50);
  auto copy = UserProcess(kUser, Runtime(kUser), 50);
  auto other = UserProcess(kOther, Runtime(kOther), 50);
  EXPECT_EQ(user->Ask('i'), '0');
  ASSERT_EQ(user->Ask('l'), '1');
  EXPECT_EQ(copy->Ask('i'), '1');
  EXPECT_EQ(copy->Ask('l'), '0');   // the user's copies meet in one lock
  EXPECT_EQ(other->Ask('l'), '1');  // the other user's own lock
  EXPECT_EQ(other->Ask('u'), '1');

  // Nothing of the user's lock is open to the other user.
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(Runtime(kUser)))
    entries.push_back(entry.path());
  EXPECT_EQ(testsupport::RunAsUser(kOther,
                                   [&entries] {
                                     for (const std::string& entry : entries) {
                                       if (open(entry.c_str(), O_RDONLY | O_CLOEXEC) >= 0)
                                         return 1;
                                     }
                                     return 0;
                                   }),
            0);
  EXPECT_EQ(copy->Ask('l'), '0');
  for (key_t key : keys)
    semctl(semget(key, 0, 0), 0, IPC_RMID);
}

// A holder that is killed frees the user's lock for the user's next copy, and
// the file it leaves behind stops nobody; a copy waiting for the release
// wakes.
TEST_F(UserLockTest, AKilledHoldersFileStopsNoLaterCopy) {
  auto holder = UserProcess(kUser, Runtime(kUser), 60);
  auto waiter = UserProcess(kUser, Runtime(kUser), 60);
  auto later = UserProcess(kUser, Runtime(kUser), 60);
  ASSERT_EQ(holder->Ask('l'), '1');
  EXPECT_EQ(later->Ask('l'), '0');
  std::atomic<char> waited{0};
  std::thread waiting([&] { waited = waiter->Ask('w'); });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(waited.load(), 0);  // blocked while the holder lives

  holder->Kill();
  waiting.join();
  EXPECT_EQ(waited.load(), '1');
  EXPECT_TRUE(testsupport::Inspect(Runtime(kUser) + "/vandry-lock-60").exists);
  EXPECT_EQ(later->Ask('i'), '0');
  EXPECT_EQ(later->Ask('l'), '1');
  EXPECT_EQ(waiter->Ask('l'), '0');
  EXPECT_EQ(later->Ask('u'), '1');
  EXPECT_EQ(waiter->Ask('l'), '1');
}

// The lock lies only in a folder nobody but the user can write, reached
// without a link, in a file of the user's alone; anything else is passed over
// for the next folder (the session's runtime folder, then the user's state
// folder), and with none left the lock is refused.
TEST_F(UserLockTest, TheLockLiesOnlyWhereNobodyElseCanReachIt) {
  const std::string session = dir_ / "run/user/65534";
  const std::string state = Home() + "/.local/state/Vandry";
  struct Case {
    const char* name;
    std::function<std::string()> runtime;  // XDG_RUNTIME_DIR
    bool sessionFolder, home;
    std::function<std::string()> where;  // the folder used; empty: refused
  };
  const auto own = [this](const char* name, mode_t mode) {
    const std::string path = dir_ / name;
    EXPECT_TRUE(PrivateFolder(path, kUser, mode)) << name;
    return path;
  };
  const Case cases[] = {
      {"its own runtime folder", [&] { return own("own", 0700); }, true, true,
       [&] { return dir_ / "own"; }},
      {"readable by others, writable by none", [&] { return own("readable", 0755); }, true, true,
       [&] { return dir_ / "readable"; }},
      {"another user's", [&] { return Runtime(kOther); }, true, true, [&] { return session; }},
      {"writable by others", [&] { return own("open", 0777); }, true, true,
       [&] { return session; }},
      {"writable by its group", [&] { return own("group", 0770); }, true, true,
       [&] { return session; }},
      {"a link to its own",
       [&] {
         const std::string link = dir_ / "link";
         EXPECT_EQ(symlink(own("linked", 0700).c_str(), link.c_str()), 0);
         return link;
       },
       true, true, [&] { return session; }},
      {"its file open to others",
       [&] {
         const std::string path = own("loose", 0700);
         testsupport::WriteFile(path + "/vandry-lock-70", "");
         EXPECT_EQ(chown((path + "/vandry-lock-70").c_str(), kUser, kUser), 0);
         EXPECT_EQ(chmod((path + "/vandry-lock-70").c_str(), 0644), 0);
         return path;
       },
       true, true, [&] { return session; }},
      {"none, then the state folder", [&] { return std::string(); }, false, true,
       [&] { return state; }},
      {"no folder left", [&] { return Runtime(kOther); }, false, false,
       [] { return std::string(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / "run");
    std::filesystem::remove_all(Home());
    if (c.sessionFolder) {
      std::filesystem::create_directories(dir_ / "run/user");
      ASSERT_TRUE(PrivateFolder(session, kUser, 0700));
    }
    if (c.home) {
      ASSERT_TRUE(PrivateFolder(Home(), kUser, 0700));
    }
    const std::string runtime = c.runtime();
    auto user = UserProcess(kUser, runtime, 70);
    auto copy = UserProcess(kUser, runtime, 70);
    const std::string where = c.where();
    EXPECT_EQ(user->Ask('l'), where.empty() ? '0' : '1');
    EXPECT_EQ(testsupport::Inspect(state).exists, where == state);  // made only when used
    if (where.empty())
      continue;
    EXPECT_EQ(copy->Ask('i'), '1');
    EXPECT_EQ(copy->Ask('l'), '0');
    const testsupport::FileFacts file = testsupport::Inspect(where + "/vandry-lock-70");
    EXPECT_TRUE(file.exists);
    EXPECT_EQ(file.uid, kUser);
    EXPECT_EQ(file.mode, 0600u);
    EXPECT_EQ(user->Ask('u'), '1');
    EXPECT_EQ(copy->Ask('l'), '1');
  }
}

TEST_F(SystemLockTest, ASemaphoreOfOneUnitExcludesAndItsProbeSeesTheHolder) {
  Use(40);
  const auto kTmp = SystemLevelSemaphore::kInTemporaryFolder;
  EXPECT_FALSE(IsSystemLevelSemaphoreHeld(40, 1, kTmp, ""));
  EXPECT_FALSE(SetExists(40));  // the probe was the last user and removed its set
  {
    SystemLevelSemaphore first(40, 1, kTmp, ""), second(40, 1, kTmp, "");
    ASSERT_TRUE(first.isOpen());
    EXPECT_EQ(Value(40, 1), 2);  // users
    EXPECT_TRUE(first.tryAcquire());
    EXPECT_TRUE(first.tryAcquire());  // held already: no second unit
    EXPECT_EQ(Value(40, 0), 0);
    EXPECT_FALSE(second.tryAcquire());
    EXPECT_TRUE(IsSystemLevelSemaphoreHeld(40, 1, kTmp, ""));
    EXPECT_TRUE(second.isHeldByAnyone());

    ChildProcess child(SemaphoreCommands(40, 1));
    EXPECT_EQ(child.Ask('a'), '0');
    EXPECT_TRUE(first.release());
    EXPECT_TRUE(first.release());  // none held: nothing to give back
    EXPECT_EQ(Value(40, 0), 1);
    EXPECT_FALSE(IsSystemLevelSemaphoreHeld(40, 1, kTmp, ""));
    EXPECT_EQ(child.Ask('a'), '1');
    EXPECT_FALSE(second.tryAcquire());
    EXPECT_EQ(child.Ask('r'), '1');
    EXPECT_TRUE(second.tryAcquire());
  }
  EXPECT_FALSE(SetExists(40));  // the child has left, the last object removed the set
}

TEST_F(SystemLockTest, AHolderKilledWithSigkillGivesItsUnitBack) {
  Use(50);
  SystemLevelSemaphore mine(50, 1, SystemLevelSemaphore::kInTemporaryFolder, "");
  ChildProcess holder(SemaphoreCommands(50, 1));
  ASSERT_EQ(holder.Ask('a'), '1');
  EXPECT_EQ(Value(50, 1), 2);
  EXPECT_FALSE(mine.tryAcquire());

  holder.Kill();
  EXPECT_EQ(Value(50, 1), 1);  // its use of the set ended with it
  EXPECT_TRUE(mine.tryAcquire());
}

TEST_F(SystemLockTest, TheSemaphoreNeverRisesAboveItsMaximum) {
  constexpr int kMaximum = 2;
  constexpr int kChildren = 4;
  Use(60);
  struct Shared {
    std::atomic<int> holders;
    std::atomic<int> mostHolders;
    std::atomic<int> mostFree;
  };
  void* memory =
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  auto* shared = new (memory) Shared{{0}, {0}, {0}};

  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      for (int round = 0; round < 1000; ++round) {
        SystemLevelSemaphore unit(60, kMaximum, SystemLevelSemaphore::kInTemporaryFolder, "");
        unit.release();  // nothing held: must not add a unit
        if (unit.tryAcquire()) {
          int now = ++shared->holders;
          int most = shared->mostHolders.load();
          while (now > most && !shared->mostHolders.compare_exchange_weak(most, now)) {
          }
          std::this_thread::sleep_for(50us);
          --shared->holders;
          unit.release();
          unit.release();
        }
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  // One more holder that dies holding its unit.
  {
    ChildProcess doomed(SemaphoreCommands(60, kMaximum));
    while (doomed.Ask('a') != '1') {
    }
    doomed.Kill();
  }
  for (pid_t pid : children) {
    while (waitpid(pid, nullptr, WNOHANG) == 0) {
      int free = Value(60, 0);
      if (free > shared->mostFree)
        shared->mostFree = free;
      std::this_thread::sleep_for(100us);
    }
  }
  // Everything was given back and nothing added: exactly the maximum is free.
  const auto kTmp = SystemLevelSemaphore::kInTemporaryFolder;
  SystemLevelSemaphore first(60, kMaximum, kTmp, ""), second(60, kMaximum, kTmp, ""),
      third(60, kMaximum, kTmp, "");
  EXPECT_TRUE(first.tryAcquire());
  EXPECT_TRUE(second.tryAcquire());
  EXPECT_FALSE(third.tryAcquire());
  EXPECT_LE(shared->mostHolders.load(), kMaximum);
  EXPECT_GE(shared->mostHolders.load(), 1);
  EXPECT_LE(shared->mostFree.load(), kMaximum);
  munmap(memory, sizeof(Shared));
}

TEST_F(SystemLockTest, KeyFilesFollowThePathKind) {
  testsupport::TempDir home;
  testsupport::ScopedConsoleUser console(testsupport::NobodyWithHome(home.path()));
  struct Case {
    int kind;
    std::string fileName, expected;
  } cases[] = {
      {0, "", dir_ / "tmp"},
      {0, "zeq.key", dir_ / "tmp/zeq.key"},
      {1, "zeq.key", home / "zeq.key"},
      {7, dir_ / "own.key", dir_ / "own.key"},
  };
  for (const Case& c : cases) {
    SystemLevelSemaphore semaphore(70, 1, c.kind, c.fileName);
    EXPECT_EQ(semaphore.keyFilePath(), c.expected);
    EXPECT_TRUE(semaphore.isOpen()) << c.expected;
  }
  // A key file made for the key is gone again, and no set outlives its users.
  EXPECT_FALSE(testsupport::Inspect(dir_ / "tmp/zeq.key").exists);
  EXPECT_FALSE(testsupport::Inspect(home / "zeq.key").exists);
  EXPECT_FALSE(SetExists(70));
}

TEST_F(SystemLockTest, AKeyFileIsNeverMadeThroughALinkAndAMissingSetLooksHeld) {
  ASSERT_EQ(symlink((dir_ / "target").c_str(), (dir_ / "tmp/linked.key").c_str()), 0);
  SystemLevelSemaphore linked(80, 1, SystemLevelSemaphore::kInTemporaryFolder, "linked.key");
  EXPECT_FALSE(linked.isOpen());
  EXPECT_FALSE(linked.tryAcquire());
  EXPECT_FALSE(testsupport::Inspect(dir_ / "target").exists);

  EXPECT_TRUE(IsSystemLevelSemaphoreHeld(80, 1, 7, dir_ / "missing/folder.key"));
}

}  // namespace
