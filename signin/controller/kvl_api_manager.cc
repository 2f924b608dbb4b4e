/*
 * Keeps a table of named waits through which one thread blocks until another delivers a result.
 * The delivering side stores data or an error under the name and then calls setEvent, which
 * carries no result itself. Lookups run under one lock, while the wait runs outside it so that the
 * other side can get in. Waiters register in waiting_ before they block, and shutDown keeps
 * signalling until that set is empty.
 */
#include "signin/controller/kvl_api_manager.h"

#include <chrono>
#include <mutex>

#include "installer_log/installer_log.h"
#include "nelvoutils/log_levels.h"

namespace {

constexpr char kClass[] = "KVLAsyncAPIManager";

}  // namespace

KVLApiEntry::KVLApiEntry() : event(CreateEvnt()) {}

KVLApiEntry::~KVLApiEntry() {
  // The event is null when its creation failed; addElement discards such an entry, and that brings
  // it here.
  if (event != nullptr)
    DestroyEvent(event);
}

KVLApiManager::KVLApiManager() {
  InstallerLog(nelvo::kLogInfo, kClass, "KVLApiManager::KVLApiManager");
}

KVLApiManager::~KVLApiManager() {
  InstallerLog(nelvo::kLogInfo, kClass, "KVLApiManager::~KVLApiManager");
  // Must come first: a waiter still uses the lock, the waiting set and the condition variable
  // after it wakes, so it has to be gone before those members are destroyed.
  shutDown();
  ScopedLock hold(&lock_);
  entries_.clear();
}

void KVLApiManager::shutDown() {
  // The wait below releases this lock once. A caller that already held the recursive lock would
  // keep the waiters out, and the loop could not end.
  std::unique_lock hold(lock_);
  shuttingDown_ = true;
  // A signal wakes one waiter of an auto-reset event, so every waited entry is
  // signalled again until each waiter has left; the period only paces the
  // repeats.
  while (!waiting_.empty()) {
    for (KVLApiEntry* entry : waiting_)
      SetEvnt(entry->event);
    waitersLeft_.wait_for(hold, std::chrono::milliseconds(10));
  }
}

std::shared_ptr<KVLApiEntry> KVLApiManager::find(const std::string& name) {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : it->second;
}

bool KVLApiManager::addElement(const std::string& name) {
  InstallerLog(nelvo::kLogInfo, kClass, "Inside addElement for API %s", name.c_str());
  ScopedLock hold(&lock_);
  if (shuttingDown_ || entries_.count(name) != 0)
    return false;
  auto entry = std::make_shared<KVLApiEntry>();
  if (entry->event == nullptr)
    return false;
  entries_.emplace(name, std::move(entry));
  return true;
}

bool KVLApiManager::checkEntry(const std::string& name) {
  InstallerLog(nelvo::kLogInfo, kClass, "Inside checkEntry for API %s", name.c_str());
  ScopedLock hold(&lock_);
  return entries_.count(name) != 0;
}

bool KVLApiManager::setData(const std::string& name, const std::string& data) {
  InstallerLog(nelvo::kLogInfo, kClass, "Inside setData for API %s", name.c_str());
  ScopedLock hold(&lock_);
  std::shared_ptr<KVLApiEntry> entry = find(name);
  if (!entry)
    return false;
  entry->data = data;
  return true;
}

bool KVLApiManager::setError(const std::string& name, const std::error_code& error) {
  InstallerLog(nelvo::kLogInfo, kClass, "Inside setError for API %s", name.c_str());
  ScopedLock hold(&lock_);
  std::shared_ptr<KVLApiEntry> entry = find(name);
  if (!entry)
    return false;
  entry->error = error;
  return true;
}

std::string KVLApiManager::getData(const std::string& name) {
  ScopedLock hold(&lock_);
  std::shared_ptr<KVLApiEntry> entry = find(name);
  return entry ? entry->data : std::string();
}

std::error_code KVLApiManager::getError(const std::string& name) {
  ScopedLock hold(&lock_);
  std::shared_ptr<KVLApiEntry> entry = find(name);
  return entry ? entry->error : std::error_code();
}

bool KVLApiManager::setEvent(const std::string& name) {
  InstallerLog(nelvo::kLogInfo, kClass, "Inside setEvent for API %s", name.c_str());
  ScopedLock hold(&lock_);
  std::shared_ptr<KVLApiEntry> entry = find(name);
  if (!entry)
    return false;
  SetEvnt(entry->event);
  return true;
}

int KVLApiManager::waitForAPIEvent(const std::string& name, int64_t milliseconds) {
  InstallerLog(nelvo::kLogInfo, kClass, "Inside waitForAPIEvent for API %s", name.c_str());
  std::shared_ptr<KVLApiEntry> entry;
  std::multiset<KVLApiEntry*>::iterator place;
  {
    ScopedLock hold(&lock_);
    entry = find(name);
    if (!entry || shuttingDown_)
      return kEventError;
    // A multiset iterator stays valid while others insert and erase, so each waiter removes
    // exactly its own element even when several share an entry.
    place = waiting_.insert(entry.get());
  }
  // The local shared pointer keeps the event alive if cleanResponse removes the entry meanwhile.
  int result = WaitforEvent(entry->event, milliseconds);
  ScopedLock hold(&lock_);
  waiting_.erase(place);
  // The wake-up may have been shutDown's own signal, which would otherwise read as success.
  if (shuttingDown_)
    result = kEventError;
  // Under the lock: once it is released the manager may be gone.
  waitersLeft_.notify_all();
  return result;
}

bool KVLApiManager::cleanResponse(const std::string& name) {
  InstallerLog(nelvo::kLogInfo, kClass, "Inside cleanResponse for API %s", name.c_str());
  ScopedLock hold(&lock_);
  return entries_.erase(name) != 0;
}
