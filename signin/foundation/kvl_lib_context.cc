/*
 * Keeps one context per process and a library state string that decides whether logging is still
 * possible. Setting a configuration moves the state forward, and destroying a registered context
 * moves it to shut down. A log call enters through GetLogger, which tests the state, fetches or
 * makes the context and has it build or reuse the shared logger. State and locks live outside the
 * context, so they survive its replacement: a reset detaches the old context, and the next
 * GetInstance starts with empty caches and no logger.
 */
#include "signin/foundation/kvl_lib_context.h"

#include <cassert>

#include "signin/foundation/kvl_constants.h"
#include "signin/foundation/library_log_target.h"
#include "signin/foundation/library_state.h"
#include "signin/foundation/log_mutex.h"
#include "signin/foundation/logging_core.h"
#include "signin/foundation/signin_logger.h"
#include "signin/foundation/signin_os_utils.h"
#include "signin/foundation/transport_services.h"

namespace talvo::kvl::internal {

namespace detail {

LibraryGlobals& Globals() {
  // Allocated once and never deleted, because the context is a static destroyed at exit and its
  // destructor still needs these locks and the state.
  static auto* globals = new LibraryGlobals;
  return *globals;
}

}  // namespace detail

namespace {

constexpr char kLogFilePrefix[] = "KVLClient_";

// The process's context, released at exit. Guarded by the instance lock.
std::unique_ptr<KvlLibContext>& Instance() {
  static std::unique_ptr<KvlLibContext> instance;
  return instance;
}

}  // namespace

KvlLibContext* KvlLibContext::GetInstance() {
  std::lock_guard lock(detail::Globals().instanceLock);
  auto& instance = Instance();
  if (!instance)
    instance.reset(new KvlLibContext());
  return instance.get();
}

std::unique_ptr<KvlLibContext> KvlLibContext::DetachInstance() {
  std::lock_guard lock(detail::Globals().instanceLock);
  // Moving from the unique_ptr leaves it null, which is what makes the next GetInstance build a
  // new context.
  std::unique_ptr<KvlLibContext> detached = std::move(Instance());
  if (detached)
    detached->registered_ = false;
  return detached;
}

KvlLibContext::~KvlLibContext() {
  // Runs before LogMutex is taken: once the state is shut down, GetLogger returns null, so no
  // caller can obtain the logger that is about to go.
  if (registered_)
    MarkShutdown();
  // Logging threads use the logger under LogMutex; it goes only once none
  // does. Its targets are closed and destroyed on the way.
  std::lock_guard lock(LogMutex);
  logger_.reset();
}

bool KvlLibContext::HasInstance() {
  std::lock_guard lock(detail::Globals().instanceLock);
  return Instance() != nullptr;
}

void KvlLibContext::ClearShutdown() {
  // Resets the flag only, not the state string. If it stayed true, the next MarkShutdown would
  // return early and leave the state unchanged.
  detail::Globals().shutdown = false;
}

void KvlLibContext::MarkShutdown() {
  if (detail::Globals().shutdown.exchange(true))
    return;
  SetLibraryState(kShutdownState, false);
}

void SetLibraryState(const std::string& state, bool force) {
  auto& globals = detail::Globals();
  std::lock_guard lock(globals.stateLock);
  if (force || globals.state != kShutdownState)
    globals.state = state;
}

std::string GetLibraryState() {
  auto& globals = detail::Globals();
  std::lock_guard lock(globals.stateLock);
  return globals.state;
}

void KvlLibContext::SetAppConfig(std::unique_ptr<KvlAppConfig> config) {
  std::shared_ptr<const KvlAppConfig> previous = std::move(config);
  {
    std::lock_guard lock(configLock_);
    // After the swap `previous` holds the old configuration, so the reset below drops that
    // reference with configLock_ already released.
    appConfig_.swap(previous);
  }
  previous.reset();
  // Unforced, so a configuration set after shutdown is stored but does not revive the library.
  SetLibraryState(kInitState, false);
}

void KvlLibContext::SetRuntimeConfig(std::unique_ptr<KvlAppRuntimeConfig> config) {
  std::shared_ptr<const KvlAppRuntimeConfig> previous = std::move(config);
  {
    std::lock_guard lock(configLock_);
    runtimeConfig_.swap(previous);
  }
  previous.reset();
  SetLibraryState(kWorkflowState, false);
}

std::shared_ptr<const KvlAppConfig> KvlLibContext::GetAppConfig() const {
  std::lock_guard lock(configLock_);
  return appConfig_;
}

std::shared_ptr<const KvlAppRuntimeConfig> KvlLibContext::GetRuntimeConfig() const {
  std::lock_guard lock(configLock_);
  return runtimeConfig_;
}

// The cached values below ask the platform with no lock held (the platform
// may log, which takes LogMutex) and store the answer under their own lock.
// When two threads ask at once, the first answer stored is the one kept.

bool KvlLibContext::IsSyncAuthEnabled() {
  {
    std::lock_guard lock(syncAuthLock_);
    if (!syncAuthPending_)
      return syncAuth_;
  }
  bool flag = false;
  const bool found = OSUtils::ReadSyncAuthPreference(flag) == 0;
  std::lock_guard lock(syncAuthLock_);
  if (syncAuthPending_) {
    if (found)
      syncAuth_ = flag;
    // Cleared even when the read failed, so a missing preference stays false for this context and
    // is not asked for again.
    syncAuthPending_ = false;
  }
  return syncAuth_;
}

bool KvlLibContext::IsVirtualEnvironment() {
  {
    std::lock_guard lock(virtualEnvironmentLock_);
    if (!virtualEnvironmentPending_)
      return virtualEnvironment_;
  }
  bool flag = false;
  const bool answered = OSUtils::DetectVirtualEnvironment(flag) == 0;
  std::lock_guard lock(virtualEnvironmentLock_);
  // A failed test leaves the pending flag set: this call returns false and the next one asks
  // again.
  if (answered && virtualEnvironmentPending_) {
    virtualEnvironment_ = flag;
    virtualEnvironmentPending_ = false;
  }
  return virtualEnvironment_;
}

std::string KvlLibContext::GetDeviceId() {
  std::string found;
  const bool ok = GetDeviceIdentifierFromTransport(0, found) == 0;
  std::lock_guard lock(deviceIdLock_);
  // On failure the identifier from an earlier call is kept and returned.
  if (ok)
    deviceId_ = std::move(found);
  return deviceId_;
}

std::string KvlLibContext::GetMachineName() {
  {
    std::lock_guard lock(machineNameLock_);
    // Empty means not found yet. The fallback name is not empty, so it is cached like a real one
    // and ends the queries.
    if (!machineName_.empty())
      return machineName_;
  }
  std::string name;
  try {
    OSUtils::GetMachineName(name);
  } catch (...) {
    name = "unknown-machine";
  }
  std::lock_guard lock(machineNameLock_);
  if (machineName_.empty())
    machineName_ = std::move(name);
  return machineName_;
}

std::string KvlLibContext::GetOsUserId() {
  {
    std::lock_guard lock(osUserLock_);
    if (!osUserId_.empty())
      return osUserId_;
  }
  std::string hash;
  const bool ok = OSUtils::GetOsUserIdHash(hash) == 0;
  std::lock_guard lock(osUserLock_);
  if (ok && osUserId_.empty())
    osUserId_ = std::move(hash);
  return osUserId_;
}

std::shared_ptr<const SessionId> KvlLibContext::GetSessionId() const {
  // The qualifier selects the namespace function; a bare GetSessionId() would find this member and
  // recurse.
  return internal::GetSessionId();
}

StorageManagerPtr KvlLibContext::CreateStorageManager() {
  return MakeStorageManagerFromTransport(IsVirtualEnvironment());
}

std::unique_ptr<TalvoEndpointConfig> KvlLibContext::CreateEndpointConfig() const {
  // The local shared_ptr keeps the configuration alive while its environment is read, even if
  // another thread replaces it.
  if (auto config = GetAppConfig())
    return std::make_unique<TalvoEndpointConfig>(config->GetEnvironment());
  return std::make_unique<TalvoEndpointConfig>();
}

Logger* KvlLibContext::CreateLogger(std::string_view subComponent, std::string_view name1,
                                    std::string_view name2) {
  if (!logger_) {
    // For example, "Auth" and "Main" give "KVLClient_AuthMain.log", and two empty names give
    // "KVLClient_default.log".
    std::string names = std::string(name1) + std::string(name2);
    if (names.empty())
      names = "default";
    const std::string fileName = kLogFilePrefix + names + ".log";
    std::shared_ptr<LoggingCore> core = LoggingCore::GetInstance();
    // Without a target the logger still works; its records go nowhere.
    std::unique_ptr<LogTargetBase> target = MakeLibraryLogTarget(std::string(name1), fileName);
    // Ownership passes to the core only when it accepts the target; a refused one is destroyed by
    // the unique_ptr.
    if (target && core->AddTarget(target.get()))
      target.release();
    auto logger = std::make_unique<Logger>(kKvl);
    logger->SetSessionId(internal::GetSessionId()->GetValue().c_str());
    logger->SetContext(kKvl);
    logger->SetComponent("kvl-lib");
    // Stored last, so an exception during setup leaves logger_ null and the next call tries again.
    logger_ = std::move(logger);
  }
  logger_->SetSubComponent(std::string(subComponent).c_str());
  return logger_.get();
}

Logger* GetLogger(std::string_view subComponent, std::string_view name1, std::string_view name2) {
  // Without LogMutex another thread could change the sub-component, or tear
  // the logger down, before this caller writes.
  assert(LogMutex.HeldByCurrentThread());
  try {
    auto& globals = detail::Globals();
    // Held through CreateLogger, so the state cannot turn to shut down between the test and the
    // use of the logger. GetInstance takes the instance lock inside it, which fixes the order of
    // the two.
    std::lock_guard lock(globals.stateLock);
    if (globals.state == kShutdownState)
      return nullptr;
    return KvlLibContext::GetInstance()->CreateLogger(subComponent, name1, name2);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace talvo::kvl::internal
