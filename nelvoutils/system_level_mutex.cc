#include "nelvoutils/system_level_mutex.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cstdint>

#include "nelvoutils/log_levels.h"
#include "nelvoutils/nelvo_log.h"
#include "nelvoutils/system_v_set.h"

namespace NelvoUtils {
namespace {

constexpr int kMachinePermissions = 0666;
constexpr int kUserPermissions = 0600;

key_t KeyOf(int id, SystemLevelMutex::Sharing sharing) {
  return SystemLevelMutex::keyFor(id, sharing, geteuid());
}

bool Initialise(int set) {
  return nelvo::sysv::SetValue(set, 0, 1);
}

}  // namespace

key_t SystemLevelMutex::keyFor(int id, Sharing sharing, uid_t user) {
  const key_t key = ftok(nelvo::sysv::LockKeyFolder().c_str(), id);
  if (key == -1 || sharing == Sharing::kMachine || user == 0)
    return key;
  // Each user's copies meet in a set of their own; never the key -1 nor the
  // private key 0.
  uint32_t mixed = static_cast<uint32_t>(key) ^ (static_cast<uint32_t>(user) * 2654435761u);
  if (mixed == 0 || mixed == UINT32_MAX)
    mixed ^= 0x5a5a5a5au;
  return static_cast<key_t>(mixed);
}

SystemLevelMutex::SystemLevelMutex(int id, Sharing sharing) : id_(id), sharing_(sharing) {}

SystemLevelMutex::~SystemLevelMutex() {
  if (held_)
    unlock();
}

int SystemLevelMutex::openSet() {
  const key_t key = KeyOf(id_, sharing_);
  if (key == -1)
    return -1;
  if (sharing_ == Sharing::kMachine)
    return nelvo::sysv::OpenOrCreateSet(key, 1, kMachinePermissions, Initialise);
  const uid_t user = geteuid();
  for (int round = 0; round < 2; ++round) {
    const int set = nelvo::sysv::OpenOrCreateSet(key, 1, kUserPermissions, Initialise);
    if (set < 0)
      return -1;
    // Another user's set cannot even be read by anyone but root.
    nelvo::sysv::SetOwners owners;
    const bool read = nelvo::sysv::Owners(set, owners);
    if (read && owners.creator == user && owners.owner == user) {
      // One this user made open to others (an older copy's) is closed first.
      if (owners.mode != kUserPermissions &&
          !nelvo::sysv::HandOver(set, user, getegid(), kUserPermissions))
        return -1;
      return set;
    }
    nelvo::UtilityLog(nullptr, nelvo::kLogError, "SystemLevelMutex",
                      "The set of lock %d is not this user's (made by %d, owned by %d)", id_,
                      read ? static_cast<int>(owners.creator) : -1,
                      read ? static_cast<int>(owners.owner) : -1);
    if (user != 0 || semctl(set, 0, IPC_RMID) != 0)
      return -1;
  }
  return -1;
}

bool SystemLevelMutex::lock() {
  if (held_)
    return true;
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
  if (setId_ < 0 || !nelvo::sysv::Step(setId_, 0, 1, SEM_UNDO))
    return false;
  setId_ = -1;
  held_ = false;
  return true;
}

bool SystemLevelMutex::isLocked() {
  key_t key = KeyOf(id_, sharing_);
  if (key == -1)
    return false;
  int set = nelvo::sysv::OpenExistingSet(key, 1);
  return set >= 0 && nelvo::sysv::Value(set, 0) == 0;
}

bool SystemLevelMutex::waitForRelease() {
  if (held_)
    return false;  // it would wait for itself for ever
  key_t key = KeyOf(id_, sharing_);
  if (key == -1)
    return true;
  int set = nelvo::sysv::OpenExistingSet(key, 1);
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
