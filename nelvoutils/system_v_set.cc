#include "nelvoutils/system_v_set.h"

#include <sys/ipc.h>
#include <sys/sem.h>

#include <cerrno>

#include "platform/machine_names.h"

namespace nelvo::sysv {
namespace {

// The caller defines semctl's argument on Linux.
union SemArgument {
  int val;
  semid_ds* buf;
  unsigned short* array;
};

constexpr int kPermissions = 0666;

}  // namespace

std::string LockKeyFolder() {
  return platform::MachineWideName("/tmp");
}

int OpenExistingSet(key_t key, int count) {
  return semget(key, count, 0);
}

int OpenOrCreateSet(key_t key, int count, int initialValue) {
  // Another process may create or remove the set between the two calls; a few
  // rounds settle it.
  for (int round = 0; round < 8; ++round) {
    int set = semget(key, count, 0);
    if (set >= 0)
      return set;
    if (errno != ENOENT)
      return -1;
    set = semget(key, count, IPC_CREAT | IPC_EXCL | kPermissions);
    if (set >= 0) {
      SemArgument argument{};
      argument.val = initialValue;
      if (semctl(set, 0, SETVAL, argument) != 0) {
        semctl(set, 0, IPC_RMID);
        return -1;
      }
      return set;
    }
    if (errno != EEXIST)
      return -1;
  }
  return -1;
}

int Value(int set, int index) {
  return semctl(set, index, GETVAL);
}

bool Step(int set, int index, int delta, short flags) {
  sembuf operation{};
  operation.sem_num = static_cast<unsigned short>(index);
  operation.sem_op = static_cast<short>(delta);
  operation.sem_flg = flags;
  while (semop(set, &operation, 1) != 0) {
    if (errno != EINTR)
      return false;
  }
  return true;
}

}  // namespace nelvo::sysv
