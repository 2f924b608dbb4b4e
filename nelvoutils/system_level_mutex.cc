#include "nelvoutils/system_level_mutex.h"

#include <sys/ipc.h>
#include <sys/sem.h>

#include "nelvoutils/system_v_set.h"

namespace NelvoUtils {
namespace {

key_t KeyOf(int id) {
  return ftok(nelvo::sysv::LockKeyFolder().c_str(), id);
}

}  // namespace

SystemLevelMutex::SystemLevelMutex(int id) : id_(id) {}

SystemLevelMutex::~SystemLevelMutex() {
  if (held_)
    unlock();
}

bool SystemLevelMutex::lock() {
  if (held_)
    return true;
  key_t key = KeyOf(id_);
  if (key == -1)
    return false;
  setId_ = nelvo::sysv::OpenOrCreateSet(key, 1, 1);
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
  key_t key = KeyOf(id_);
  if (key == -1)
    return false;
  int set = nelvo::sysv::OpenExistingSet(key, 1);
  return set >= 0 && nelvo::sysv::Value(set, 0) == 0;
}

bool SystemLevelMutex::waitForRelease() {
  if (held_)
    return false;  // it would wait for itself for ever
  key_t key = KeyOf(id_);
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
