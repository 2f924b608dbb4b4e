#include "nelvoutils/system_level_mutex.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nelvoutils/log_levels.h"
#include "nelvoutils/nelvo_log.h"
#include "nelvoutils/system_v_set.h"
#include "platform/console_user.h"
#include "platform/host_root.h"
#include "platform/user_folders.h"

namespace NelvoUtils {
namespace {

constexpr int kMachinePermissions = 0666;
constexpr int kUserPermissions = 0600;
constexpr const char* kClass = "SystemLevelMutex";

key_t KeyOf(int id) {
  return ftok(nelvo::sysv::LockKeyFolder().c_str(), id);
}

bool Initialise(int set) {
  return nelvo::sysv::SetValue(set, 0, 1);
}

// A plain user's lock file, and the folders it may lie in.

// Open-file-description locks over the whole file.
bool FileLockStep(int fd, short type, int command) {
  struct flock step {};
  step.l_type = type;
  step.l_whence = SEEK_SET;
  while (fcntl(fd, command, &step) != 0) {
    if (errno != EINTR)
      return false;
  }
  return true;
}

// Nobody but `user` can write it: theirs, and not writable by group or others.
bool NoOneElseWrites(const struct stat& facts, uid_t user) {
  return facts.st_uid == user && (facts.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// `folder`, opened from `path` (`openError` when that failed), when it is a
// folder (not a link to one) that nobody but `user` can write; invalid
// otherwise, logged when something is there.
platform::UniqueFd UsableFolder(platform::UniqueFd folder, int openError, const std::string& path,
                                uid_t user) {
  struct stat facts {};
  if (folder.valid() && fstat(folder.get(), &facts) == 0 && S_ISDIR(facts.st_mode) &&
      NoOneElseWrites(facts, user))
    return folder;
  if (folder.valid() || openError != ENOENT)
    nelvo::UtilityLog(nullptr, nelvo::kLogWarn, kClass,
                      "%s is not a folder of this user's alone: no lock is kept there",
                      path.c_str());
  return platform::UniqueFd();
}

platform::UniqueFd UsableFolder(const std::string& path, uid_t user) {
  platform::UniqueFd folder(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const int openError = errno;
  return UsableFolder(std::move(folder), openError, path, user);
}

// The folders a plain user's locks may lie in, first choice first; the last
// is made in the user's home when asked.
struct LockFolder {
  std::string path;
  std::optional<platform::UserAccount> makeFor;
};

std::vector<LockFolder> UserLockFolders(uid_t user) {
  std::vector<LockFolder> folders;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/')
    folders.push_back({runtime, std::nullopt});
  folders.push_back({platform::UnderRoot("/run/user/" + std::to_string(user)), std::nullopt});
  if (std::optional<platform::UserAccount> account = platform::EffectiveUser()) {
    if (auto state = platform::UserFolderPath(platform::StandardDirectory::kUserLogs, *account))
      folders.push_back({*state + "/Vandry", account});
  }
  return folders;
}

// The lock file of `id` for the effective user (a plain user), made when
// `make`. Invalid when there is none to use, and when it was never made and
// `make` is false.
platform::UniqueFd OpenUserLockFile(int id, bool make) {
  const uid_t user = geteuid();
  const std::string name = "vandry-lock-" + std::to_string(id & 0xff);
  for (const LockFolder& candidate : UserLockFolders(user)) {
    platform::UniqueFd folder;
    if (make && candidate.makeFor) {
      platform::UniqueFd made =
          platform::MakeAndOpenFolderInHome(*candidate.makeFor, candidate.path, 0700);
      const int openError = errno;
      folder = UsableFolder(std::move(made), openError, candidate.path, user);
    } else {
      folder = UsableFolder(candidate.path, user);
    }
    if (!folder.valid())
      continue;
    const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (make ? O_CREAT : 0);
    platform::UniqueFd file(openat(folder.get(), name.c_str(), flags, kUserPermissions));
    if (!file.valid() && errno == ENOENT)
      return file;  // never made here: where it would be made
    struct stat facts {};
    if (file.valid() && fstat(file.get(), &facts) == 0 && S_ISREG(facts.st_mode) &&
        facts.st_uid == user && (facts.st_mode & 077) == 0)
      return file;
    nelvo::UtilityLog(nullptr, nelvo::kLogWarn, kClass,
                      "The file of lock %d in %s is not this user's alone: looking further", id,
                      candidate.path.c_str());
  }
  if (make)
    nelvo::UtilityLog(nullptr, nelvo::kLogError, kClass,
                      "No folder of this user's alone keeps lock %d", id);
  return platform::UniqueFd();
}

}  // namespace

SystemLevelMutex::SystemLevelMutex(int id, Sharing sharing) : id_(id), sharing_(sharing) {}

SystemLevelMutex::~SystemLevelMutex() {
  if (held_)
    unlock();
}

bool SystemLevelMutex::inUserFolder() const {
  return sharing_ == Sharing::kUser && geteuid() != 0;
}

int SystemLevelMutex::openSet() {
  const key_t key = KeyOf(id_);
  if (key == -1)
    return -1;
  if (sharing_ == Sharing::kMachine)
    return nelvo::sysv::OpenOrCreateSet(key, 1, kMachinePermissions, Initialise);
  // Root's own: a set root made, 0600.
  for (int round = 0; round < 2; ++round) {
    const int set = nelvo::sysv::OpenOrCreateSet(key, 1, kUserPermissions, Initialise);
    if (set < 0)
      return -1;
    nelvo::sysv::SetOwners owners;
    const bool read = nelvo::sysv::Owners(set, owners);
    if (read && owners.creator == 0 && owners.owner == 0) {
      // One root made open to others (an older copy's) is closed first.
      if (owners.mode != kUserPermissions &&
          !nelvo::sysv::HandOver(set, 0, getegid(), kUserPermissions))
        return -1;
      return set;
    }
    nelvo::UtilityLog(nullptr, nelvo::kLogError, kClass,
                      "The set of lock %d is not root's (made by %d, owned by %d): removed", id_,
                      read ? static_cast<int>(owners.creator) : -1,
                      read ? static_cast<int>(owners.owner) : -1);
    if (semctl(set, 0, IPC_RMID) != 0)
      return -1;
  }
  return -1;
}

bool SystemLevelMutex::lock() {
  if (held_)
    return true;
  if (inUserFolder()) {
    platform::UniqueFd file = OpenUserLockFile(id_, true);
    if (!file.valid() || !FileLockStep(file.get(), F_WRLCK, F_OFD_SETLK))
      return false;
    file_ = std::move(file);
    held_ = true;
    return true;
  }
  setId_ = openSet();
  if (setId_ < 0)
    return false;
  if (!nelvo::sysv::Step(setId_, 0, -1, SEM_UNDO | IPC_NOWAIT))
    return false;
  held_ = true;
  return true;
}

bool SystemLevelMutex::unlock() {
  if (!held_)
    return true;
  if (file_.valid()) {
    if (!FileLockStep(file_.get(), F_UNLCK, F_OFD_SETLK))
      return false;
    file_.reset();
  } else if (setId_ < 0 || !nelvo::sysv::Step(setId_, 0, 1, SEM_UNDO)) {
    return false;
  }
  setId_ = -1;
  held_ = false;
  return true;
}

bool SystemLevelMutex::isLocked() {
  if (inUserFolder()) {
    platform::UniqueFd file = OpenUserLockFile(id_, false);
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    return file.valid() && fcntl(file.get(), F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  }
  const key_t key = KeyOf(id_);
  if (key == -1)
    return false;
  const int set = nelvo::sysv::OpenExistingSet(key, 1);
  return set >= 0 && nelvo::sysv::Value(set, 0) == 0;
}

bool SystemLevelMutex::waitForRelease() {
  if (held_)
    return false;  // it would wait for itself for ever
  if (inUserFolder()) {
    platform::UniqueFd file = OpenUserLockFile(id_, false);
    return !file.valid() || (FileLockStep(file.get(), F_WRLCK, F_OFD_SETLKW) &&
                             FileLockStep(file.get(), F_UNLCK, F_OFD_SETLK));
  }
  const key_t key = KeyOf(id_);
  if (key == -1)
    return true;
  const int set = nelvo::sysv::OpenExistingSet(key, 1);
  if (set < 0)
    return true;
  if (!nelvo::sysv::Step(set, 0, -1, SEM_UNDO))
    return false;
  return nelvo::sysv::Step(set, 0, 1, SEM_UNDO);
}

bool IsSystemLevelMutexLocked(int id) {
  return SystemLevelMutex(id).isLocked();
}

}  // namespace NelvoUtils
