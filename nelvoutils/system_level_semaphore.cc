#include "nelvoutils/system_level_semaphore.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "nelvoutils/known_folders.h"
#include "nelvoutils/system_v_set.h"

namespace {

constexpr int kCounter = 0;  // free units
constexpr int kUsers = 1;    // objects that opened the set
constexpr int kSetSize = 2;
constexpr NelvoUtils::KnownFolderId kHomeFolder = NelvoUtils::KnownFolder::kHome;

std::string KeyFilePath(int pathKind, const std::string& fileName) {
  std::string base;
  switch (pathKind) {
    case SystemLevelSemaphore::kInTemporaryFolder:
      base = nelvo::sysv::LockKeyFolder();
      break;
    case SystemLevelSemaphore::kInConsoleUserHome:
      if (!NelvoUtils::GetKnownFolderPath(kHomeFolder, base))
        return "";
      break;
    default:
      return fileName;
  }
  if (!fileName.empty())
    base += "/" + fileName;
  return base;
}

}  // namespace

SystemLevelSemaphore::SystemLevelSemaphore(int projectId, int maximumCount, int pathKind,
                                           const std::string& fileName)
    : projectId_(projectId),
      maximumCount_(maximumCount),
      keyFilePath_(KeyFilePath(pathKind, fileName)) {
  openSet(true);
}

SystemLevelSemaphore::~SystemLevelSemaphore() {
  release();
  if (setId_ < 0)
    return;
  if (nelvo::sysv::Step(setId_, kUsers, -1, SEM_UNDO | IPC_NOWAIT) && claimForRemoval())
    semctl(setId_, 0, IPC_RMID);
  setId_ = -1;
}

// Reading "no users" and then removing the set would let a process that joined
// in between take a unit of a set that is about to vanish, while newcomers make
// a fresh set with every unit free: more holders than units. So the last user
// takes every unit in the same atomic step that finds no user left.
bool SystemLevelSemaphore::claimForRemoval() {
  return nelvo::sysv::ClaimForRemoval(setId_, kUsers, kCounter, maximumCount_);
}

bool SystemLevelSemaphore::openSet(bool makeMissingKeyFile) {
  if (keyFilePath_.empty())
    return false;
  // The key file only has to exist while its key is taken. It is made
  // exclusively and never through a link, as it may lie in a shared folder.
  bool madeKeyFile = false;
  if (makeMissingKeyFile && access(keyFilePath_.c_str(), F_OK) != 0 && errno == ENOENT) {
    int fd = open(keyFilePath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      close(fd);
      madeKeyFile = true;
    }
  }
  key_t key = ftok(keyFilePath_.c_str(), projectId_);
  if (madeKeyFile)
    unlink(keyFilePath_.c_str());
  if (key == -1)
    return false;
  const int maximum = maximumCount_;
  setId_ = nelvo::sysv::JoinSet(key, kSetSize, kUsers, 0666, [maximum](int set) {
    return nelvo::sysv::SetValue(set, kCounter, maximum);
  });
  return setId_ >= 0;
}

bool SystemLevelSemaphore::tryAcquire() {
  if (held_)
    return true;
  if (setId_ < 0 && !openSet(false))
    return false;
  if (!nelvo::sysv::Step(setId_, kCounter, -1, SEM_UNDO | IPC_NOWAIT)) {
    // The set's last other user removed it: meet the others in the set that
    // replaces it.
    if (errno != EIDRM && errno != EINVAL)
      return false;
    setId_ = -1;
    if (!openSet(false) || !nelvo::sysv::Step(setId_, kCounter, -1, SEM_UNDO | IPC_NOWAIT))
      return false;
  }
  held_ = true;
  return true;
}

bool SystemLevelSemaphore::release() {
  if (!held_)
    return true;
  if (setId_ >= 0 && !nelvo::sysv::Step(setId_, kCounter, 1, SEM_UNDO))
    return false;
  held_ = false;
  return true;
}

bool SystemLevelSemaphore::isHeldByAnyone() {
  if (setId_ < 0)
    return false;
  int free = nelvo::sysv::Value(setId_, kCounter);
  if (free < 0 && (errno == EIDRM || errno == EINVAL)) {
    // Removed by its last other user: ask the set that replaces it.
    setId_ = -1;
    if (!openSet(false))
      return false;
    free = nelvo::sysv::Value(setId_, kCounter);
  }
  return free >= 0 && free < maximumCount_;
}

bool IsSystemLevelSemaphoreHeld(int projectId, int maximumCount, int pathKind,
                                const std::string& fileName) {
  SystemLevelSemaphore probe(projectId, maximumCount, pathKind, fileName);
  return !probe.isOpen() || probe.isHeldByAnyone();
}
