#include "nelvoutils/log_file_lock.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "nelvoutils/system_v_set.h"
#include "platform/console_user.h"
#include "platform/privileges.h"

namespace nelvo {
namespace {

constexpr int kProjectId = 11;
constexpr int kUsers = 0;
constexpr int kWriteLock = 1;
constexpr int kSetSize = 2;
constexpr mode_t kPermissions = 0600;

// Run by the process whose creation made the set.
bool Initialise(int set) {
  if (!sysv::SetValue(set, kWriteLock, 1))
    return false;
  if (!platform::IsAdministrator())
    return true;
  std::optional<platform::UserAccount> user = platform::ConsoleUser();
  if (!user)
    return true;
  return sysv::HandOver(set, user->uid, user->gid, kPermissions);
}

}  // namespace

bool LogFileLock::open(const std::string& logPath) {
  close();
  const key_t key = ftok(logPath.c_str(), kProjectId);
  if (key == -1)
    return false;
  set_ = sysv::JoinSet(key, kSetSize, kUsers, kPermissions, Initialise);
  return set_ >= 0;
}

bool LogFileLock::close() {
  if (set_ < 0)
    return false;
  const int set = set_;
  set_ = -1;
  if (!sysv::Step(set, kUsers, -1, SEM_UNDO | IPC_NOWAIT))
    return false;
  if (!sysv::ClaimForRemoval(set, kUsers, kWriteLock, 1))
    return true;  // still in use
  if (semctl(set, 0, IPC_RMID) == 0)
    return true;
  sysv::Step(set, kWriteLock, 1, SEM_UNDO);
  return false;
}

bool LogFileLock::acquire() {
  return set_ >= 0 && sysv::Step(set_, kWriteLock, -1, SEM_UNDO);
}

bool LogFileLock::release() {
  return set_ >= 0 && sysv::Step(set_, kWriteLock, 1, SEM_UNDO);
}

}  // namespace nelvo
