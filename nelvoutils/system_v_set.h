#pragma once

#include <sys/types.h>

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

// Opens the existing set under `key`; -1 when there is none or it cannot be opened.
int OpenExistingSet(key_t key, int count);

// The value of one semaphore; -1 on failure.
int Value(int set, int index);

// Adds `delta` to one semaphore with the given flags (SEM_UNDO, IPC_NOWAIT),
// waiting on through interrupting signals. True when done.
bool Step(int set, int index, int delta, short flags);

}  // namespace nelvo::sysv
