/*
 * Opens, creates, joins and claims System V semaphore sets that separate processes share through a
 * key. JoinSet builds on the open-or-create loop and then raises a user count inside the set;
 * ClaimForRemoval later succeeds only with that count at zero. Failures come back as return
 * values, and the retry loops read errno straight after a failed call to tell a race from a real
 * error.
 */
#include "nelvoutils/system_v_set.h"

#include <sys/ipc.h>
#include <sys/sem.h>

#include <cerrno>
#include <climits>

#include "platform/machine_names.h"

namespace nelvo::sysv {
namespace {

// The caller defines semctl's argument on Linux.
union SemArgument {
  // The command decides which member is read: SETVAL takes val, while IPC_STAT and IPC_SET follow
  // buf.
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
  return OpenOrCreateSet(key, count, kPermissions,
                         [initialValue](int set) { return SetValue(set, 0, initialValue); });
}

int OpenOrCreateSet(key_t key, int count, int permissions,
                    const std::function<bool(int set)>& initialise) {
  // Another process may create or remove the set between the two calls; a few
  // rounds settle it.
  for (int round = 0; round < 8; ++round) {
    int set = semget(key, count, 0);
    if (set >= 0)
      return set;
    if (errno != ENOENT)
      return -1;
    // IPC_EXCL makes success here proof that this process made the set, so only it runs
    // `initialise`. A process that loses the race gets EEXIST and opens the winner's set in the
    // next round.
    set = semget(key, count, IPC_CREAT | IPC_EXCL | permissions);
    if (set >= 0) {
      if (!initialise(set)) {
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

bool SetValue(int set, int index, int value) {
  SemArgument argument{};
  argument.val = value;
  return semctl(set, index, SETVAL, argument) == 0;
}

bool HandOver(int set, uid_t uid, gid_t gid, mode_t mode) {
  semid_ds facts{};
  SemArgument argument{};
  argument.buf = &facts;
  // Reads the current record first, so that IPC_SET below gets a filled structure with just the
  // owner and mode changed.
  if (semctl(set, 0, IPC_STAT, argument) != 0)
    return false;
  facts.sem_perm.uid = uid;
  facts.sem_perm.gid = gid;
  facts.sem_perm.mode = static_cast<unsigned short>(mode & 0777);
  return semctl(set, 0, IPC_SET, argument) == 0;
}

bool Owners(int set, SetOwners& owners) {
  semid_ds facts{};
  SemArgument argument{};
  argument.buf = &facts;
  if (semctl(set, 0, IPC_STAT, argument) != 0)
    return false;
  owners.creator = facts.sem_perm.cuid;
  owners.owner = facts.sem_perm.uid;
  owners.mode = facts.sem_perm.mode & 0777;
  return true;
}

int JoinSet(key_t key, int count, int usersIndex, int permissions,
            const std::function<bool(int set)>& initialise) {
  for (int round = 0; round < 4; ++round) {
    const int set = OpenOrCreateSet(key, count, permissions, initialise);
    if (set < 0)
      return -1;
    // With SEM_UNDO the kernel takes the 1 back when the process ends, so a crashed user does not
    // keep the count above zero.
    if (Step(set, usersIndex, 1, SEM_UNDO))
      return set;
    // Both errors can mean that the set was removed between opening and counting; the next round
    // then opens or creates a fresh one.
    if (errno != EIDRM && errno != EINVAL)
      return -1;
  }
  return -1;
}

bool ClaimForRemoval(int set, int usersIndex, int unitsIndex, int units) {
  if (units < 0 || units > SHRT_MAX)
    return false;  // no set could have been made with it
  // semop applies both operations or neither. With units = 5, a user count of 0 and 5 units free,
  // the units drop to 0; with 4 free, the call fails and nothing changes.
  sembuf operations[2] = {};
  operations[0].sem_num = static_cast<unsigned short>(usersIndex);
  operations[0].sem_op = 0;
  operations[0].sem_flg = IPC_NOWAIT;
  operations[1].sem_num = static_cast<unsigned short>(unitsIndex);
  operations[1].sem_op = static_cast<short>(-units);
  operations[1].sem_flg = SEM_UNDO | IPC_NOWAIT;
  return semop(set, operations, 2) == 0;
}

int Value(int set, int index) {
  return semctl(set, index, GETVAL);
}

bool Step(int set, int index, int delta, short flags) {
  sembuf operation{};
  operation.sem_num = static_cast<unsigned short>(index);
  operation.sem_op = static_cast<short>(delta);
  operation.sem_flg = flags;
  // A semop interrupted by a signal has changed nothing, so repeating it cannot apply `delta`
  // twice.
  while (semop(set, &operation, 1) != 0) {
    if (errno != EINTR)
      return false;
  }
  return true;
}

}  // namespace nelvo::sysv
