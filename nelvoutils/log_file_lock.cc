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

// Whether the set is the one the user's installer and its root child share:
// made by one of them, belonging to one of them, and closed to everyone else.
// Anyone else's set under the key could let its maker hold the log's lock.
bool Shared(int set) {
  sysv::SetOwners owners;
  if (!sysv::Owners(set, owners) || owners.mode != kPermissions)
    return false;
  const std::optional<platform::UserAccount> user = platform::ConsoleUser();
  auto ours = [&user](uid_t uid) {
    return uid == 0 || uid == geteuid() || (user && uid == user->uid);
  };
  return ours(owners.creator) && ours(owners.owner);
}

}  // namespace

bool LogFileLock::open(const std::string& logPath) {
  close();
  const key_t key = ftok(logPath.c_str(), kProjectId);
  if (key == -1)
    return false;
  for (int round = 0; round < 2; ++round) {
    const int set = sysv::JoinSet(key, kSetSize, kUsers, kPermissions, Initialise);
    if (set < 0)
      return false;
    if (Shared(set)) {
      set_ = set;
      return true;
    }
    // Another user's set is left to its maker; root removes it and makes the
    // right one.
    sysv::Step(set, kUsers, -1, SEM_UNDO | IPC_NOWAIT);
    if (geteuid() != 0 || semctl(set, 0, IPC_RMID) != 0)
      return false;
  }
  return false;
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
