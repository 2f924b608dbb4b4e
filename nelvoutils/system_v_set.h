#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

// Helpers shared by the system-wide locks over System V semaphore sets.
namespace nelvo::sysv {

// The folder whose inode keys the system-wide locks: "/tmp", which every copy
// of the bootstrapper (and the other installers) meets. Tests move it below
// their own folder through the machine-wide prefix.
std::string LockKeyFolder();

// Opens the set of `count` semaphores under `key`, or creates it (0666, so
// processes of every user meet it) with semaphore 0 set to `initialValue`.
// Only the process that really created the set initialises it, so a value in
// use is never reset under its holder. -1 on failure.
int OpenOrCreateSet(key_t key, int count, int initialValue);

// The same with the creator's own `permissions` and set-up: `initialise` runs
// only in the process whose creation made the set, before it is handed out;
// when it fails, the set is removed again.
int OpenOrCreateSet(key_t key, int count, int permissions,
                    const std::function<bool(int set)>& initialise);

// Opens or creates the set as above and counts the caller as a user (semaphore
// `usersIndex` raised by 1 with undo). A set its last user removes meanwhile is
// made anew. -1 on failure.
int JoinSet(key_t key, int count, int usersIndex, int permissions,
            const std::function<bool(int set)>& initialise);

// For the last user leaving a set: in one atomic step, requires the user count
// (`usersIndex`) to be 0 and takes `units` units of `unitsIndex` (with undo,
// without waiting). Whoever joined before stops the claim; whoever joins after
// finds no unit free until the set is gone. True when claimed, so the caller
// may remove the set.
bool ClaimForRemoval(int set, int usersIndex, int unitsIndex, int units);

// Opens the existing set under `key`; -1 when there is none or it cannot be opened.
int OpenExistingSet(key_t key, int count);

// Sets one semaphore's value. True when done.
bool SetValue(int set, int index, int value);

// Gives the set to `uid`/`gid` with the permission bits `mode` (IPC_SET).
bool HandOver(int set, uid_t uid, gid_t gid, mode_t mode);

// Who made the set, who owns it and its permission bits (IPC_STAT). False
// when it cannot be read.
struct SetOwners {
  uid_t creator = 0;
  uid_t owner = 0;
  mode_t mode = 0;
};
bool Owners(int set, SetOwners& owners);

// The value of one semaphore; -1 on failure.
int Value(int set, int index);

// Adds `delta` to one semaphore with the given flags (SEM_UNDO, IPC_NOWAIT),
// waiting on through interrupting signals. True when done.
bool Step(int set, int index, int delta, short flags);

}  // namespace nelvo::sysv
