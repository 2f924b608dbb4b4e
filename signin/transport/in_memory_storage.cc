/*
 * Keeps four strings in one process-wide object and guards them with the file's single mutex.
 * Setters copy a value in, getters return a copy, and Flush and Reset empty two or all four. Each
 * call takes the lock by itself, so two calls in a row are not one step: another thread may change
 * a value between them.
 */
#include "signin/transport/in_memory_storage.h"

#include <memory>

#include "signin/foundation/with_logger.h"

namespace talvo::kvl::internal {
namespace {

constexpr char kComponent[] = "InMemoryStorage";

// Guards the instance's creation and every value; never held while calling
// out, except for the one log line of GetOverrideStatusForLocalSignout.
std::mutex g_lock;

}  // namespace

InMemoryStorage* InMemoryStorage::GetInstance() {
  // The pointer starts null and is filled under g_lock, so threads racing for the first call get
  // the same object. It keeps ownership; callers must not delete what they receive.
  static std::unique_ptr<InMemoryStorage> instance;
  std::lock_guard lock(g_lock);
  if (!instance)
    instance.reset(new InMemoryStorage());
  return instance.get();
}

bool InMemoryStorage::Reset() {
  std::lock_guard lock(g_lock);
  principal_.clear();
  identifier_.clear();
  cachedUserGuid_.clear();
  tokenUserGuid_.clear();
  return true;
}

void InMemoryStorage::Flush() {
  // Logs before taking g_lock, so no logging code runs while the values are locked.
  WithLogger(kComponent, [](Logger& log) { log.Debug("%s: invoked", "Flush"); });
  std::lock_guard lock(g_lock);
  principal_.clear();
  identifier_.clear();
}

std::string InMemoryStorage::GetPrincipal() {
  std::lock_guard lock(g_lock);
  return principal_;
}

std::string InMemoryStorage::GetIdentifierForQISInteraction() {
  std::lock_guard lock(g_lock);
  return identifier_;
}

std::string InMemoryStorage::GetCachedUserGuid() {
  std::lock_guard lock(g_lock);
  return cachedUserGuid_;
}

std::string InMemoryStorage::GetTokenUserGuid() {
  std::lock_guard lock(g_lock);
  return tokenUserGuid_;
}

void InMemoryStorage::SetPrincipal(const std::string& principal) {
  WithLogger(kComponent, [](Logger& log) { log.Debug("%s: invoked", "SetPrincipal"); });
  std::lock_guard lock(g_lock);
  principal_ = principal;
}

void InMemoryStorage::SetIdentifierForQISInteraction(const std::string& identifier) {
  std::lock_guard lock(g_lock);
  identifier_ = identifier;
}

void InMemoryStorage::SetCachedUserGuid(const std::string& guid) {
  std::lock_guard lock(g_lock);
  cachedUserGuid_ = guid;
}

void InMemoryStorage::SetTokenUserGuid(const std::string& guid) {
  std::lock_guard lock(g_lock);
  tokenUserGuid_ = guid;
}

KvlStatusCode InMemoryStorage::GetOverrideStatusForLocalSignout() {
  constexpr KvlStatusCode kStatus = KvlStatusCode::ProfileDenied;
  std::lock_guard lock(g_lock);
  // Runs with g_lock held. Since std::mutex is not recursive, nothing reached from this log call
  // may call back into this class.
  WithLogger(kComponent, [](Logger& log) {
    log.Info("%s: a local sign-out reports status %d", "GetOverrideStatusForLocalSignout",
             static_cast<int>(kStatus));
  });
  return kStatus;
}

}  // namespace talvo::kvl::internal
