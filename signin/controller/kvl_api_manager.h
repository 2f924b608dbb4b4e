#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>

#include "nelvoutils/named_lock.h"
#include "nelvoutils/nelvo_events.h"

// One pending blocking call of the sign-in wrapper: the event its caller waits
// on, and the result text and status a callback leaves for it. Made with an
// unsignalled event; the event is freed with the last holder, so neither a
// caller still waiting nor a callback still signalling ever touches a freed
// event.
struct KVLApiEntry {
  KVLApiEntry();
  ~KVLApiEntry();
  KVLApiEntry(const KVLApiEntry&) = delete;
  KVLApiEntry& operator=(const KVLApiEntry&) = delete;

  Nelvo_Event_t* event;
  std::string data;       // under the manager's lock
  std::error_code error;  // under the manager's lock; 0 in the system category at first
};

// The sign-in wrapper's table of named waits: a caller adds an entry under an
// API name, starts the controller's request and waits on the entry's event; the
// request's callback finds the entry by name, stores the result and signals.
// A signal given before the caller waits stays pending for its wait.
//
// Entries are held by shared pointer under the table's named (recursive) lock;
// a waiter takes its entry under the lock and waits outside it. Shutting the
// manager down (its destructor does too) wakes every waiter and returns only
// once each has left its wait; a wait woken that way answers 2, so no caller
// takes the shut-down for an answer.
class KVLApiManager {
 public:
  KVLApiManager();
  ~KVLApiManager();
  KVLApiManager(const KVLApiManager&) = delete;
  KVLApiManager& operator=(const KVLApiManager&) = delete;

  // From now on no entry is added and every wait answers 2 at once; returns
  // when no caller is left inside a wait.
  void shutDown();

  // False, nothing changed, when an entry of that name exists (or the manager
  // is going).
  bool addElement(const std::string& name);
  bool checkEntry(const std::string& name);
  // False when there is no entry of that name.
  bool setData(const std::string& name, const std::string& data);
  bool setError(const std::string& name, const std::error_code& error);
  // An absent entry reads as an empty text and a zero code.
  std::string getData(const std::string& name);
  std::error_code getError(const std::string& name);
  // Signals the entry's event; false when there is no entry.
  bool setEvent(const std::string& name);
  // Waits up to `milliseconds` (nominal, through the timing object) on the
  // entry's event: 0 signalled, 1 timed out, 2 a failed wait, no entry, or the
  // manager going.
  int waitForAPIEvent(const std::string& name, int64_t milliseconds);
  // Removes the entry (its event goes with its last holder); false when there
  // is none.
  bool cleanResponse(const std::string& name);

 private:
  std::shared_ptr<KVLApiEntry> find(const std::string& name);  // lock held

  NamedLock lock_{"VDDI.KVL.API.MANAGER.LOCK.ID"};
  std::condition_variable_any waitersLeft_;
  std::map<std::string, std::shared_ptr<KVLApiEntry>> entries_;
  // The entries callers wait on now, one element per waiter: an entry removed
  // from the table while waited on is still woken at shut-down.
  std::multiset<KVLApiEntry*> waiting_;
  bool shuttingDown_ = false;
};
