#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "signin/foundation/kvl_app_config.h"
#include "signin/foundation/kvl_app_runtime_config.h"
#include "signin/foundation/session_id.h"
#include "signin/foundation/talvo_endpoint_config.h"
#include "signin/foundation/transport_services.h"

namespace talvo::kvl::internal {

class Logger;

// The sign-in library's process-wide state: the configurations the
// application handed over, caches of facts that are costly to find twice, and
// the library's one shared Logger.
//
// Locks, always taken in this order: LogMutex (by the logging call site), the
// state lock, the instance lock, the session lock. Each cached value has a
// lock of its own under which nothing else is taken. Under any of them the
// context only reads or swaps values: calls out (the platform, the transport)
// and teardown that may log run with no lock held.
class KvlLibContext {
 public:
  ~KvlLibContext();
  KvlLibContext(const KvlLibContext&) = delete;
  KvlLibContext& operator=(const KvlLibContext&) = delete;

  // The context, made on first use. The pointer stays valid until the context
  // is detached (library reset) or the process ends.
  static KvlLibContext* GetInstance();

  // Takes the context out of the process (the next GetInstance makes a fresh
  // one) for the library reset, which destroys it after releasing its own
  // locks and without holding LogMutex. A detached context no longer marks the
  // library shut down when it goes.
  static std::unique_ptr<KvlLibContext> DetachInstance();

  // Whether a context exists now; never makes one.
  static bool HasInstance();

  // The first call sets "SHUTDOWN_STATE"; from then on GetLogger gives null.
  static void MarkShutdown();
  // Lets a reset library be shut down again (the library reset clears the
  // flag after it set the state back).
  static void ClearShutdown();

  // Replace the configuration (the old one goes when its last reader lets it
  // go), then set "INIT_STATE" (resp. "WORKFLOW_STATE") unless shut down.
  void SetAppConfig(std::unique_ptr<KvlAppConfig> config);
  void SetRuntimeConfig(std::unique_ptr<KvlAppRuntimeConfig> config);
  // Null before the first Set. Readers share the configuration they were
  // given, so a later Set never frees or changes it under them.
  std::shared_ptr<const KvlAppConfig> GetAppConfig() const;
  std::shared_ptr<const KvlAppRuntimeConfig> GetRuntimeConfig() const;

  // The SyncAuth preference, read once per context (false when missing).
  bool IsSyncAuthEnabled();
  // Whether the process runs in a virtual desktop; asked again until the
  // platform test answers.
  bool IsVirtualEnvironment();
  // The device identifier (kind 0), refreshed on every call; the last one
  // found, or empty.
  std::string GetDeviceId();
  // The machine name, found once per context ("unknown-machine" when the
  // platform query throws).
  std::string GetMachineName();
  // The hash of the operating-system user, asked again until found.
  std::string GetOsUserId();

  std::shared_ptr<const SessionId> GetSessionId() const;

  // The identifier this device uses towards the identity service, empty until
  // the library factory finds or makes one. Read and written only under its
  // lock, which the factory holds across its whole lookup (the stored
  // principal's read and its log lines): it is taken before LogMutex and the
  // storage locks, never while holding them.
  std::mutex& GetIdentifierLock() { return identifierLock_; }
  std::string& GetIdentifierForQISInteraction() { return qisIdentifier_; }

  // New objects for the caller to own: a storage manager (null while the
  // transport lends none), and the endpoints of the configured environment
  // (production when no configuration is set).
  StorageManagerPtr CreateStorageManager();
  std::unique_ptr<TalvoEndpointConfig> CreateEndpointConfig() const;

  // The shared logger, made on the first call; sets its sub-component on
  // every call. Only GetLogger calls it, with LogMutex and the state lock held.
  Logger* CreateLogger(std::string_view subComponent, std::string_view name1,
                       std::string_view name2);

 private:
  KvlLibContext() = default;

  mutable std::mutex configLock_;
  std::shared_ptr<const KvlAppConfig> appConfig_;
  std::shared_ptr<const KvlAppRuntimeConfig> runtimeConfig_;

  mutable std::mutex deviceIdLock_;
  std::string deviceId_;

  std::mutex machineNameLock_;
  std::string machineName_;

  std::unique_ptr<Logger> logger_;  // guarded by the state lock and LogMutex

  std::mutex osUserLock_;
  std::string osUserId_;

  std::mutex virtualEnvironmentLock_;
  bool virtualEnvironment_ = false;
  bool virtualEnvironmentPending_ = true;

  std::mutex identifierLock_;
  std::string qisIdentifier_;

  std::mutex syncAuthLock_;
  bool syncAuth_ = false;
  bool syncAuthPending_ = true;

  // Set while the context is the process's; a registered context marks the
  // library shut down when it is destroyed (at process exit).
  std::atomic<bool> registered_{true};
};

// The library state: empty before configuration, then "INIT_STATE",
// "WORKFLOW_STATE" or "SHUTDOWN_STATE". Without `force`, a shut-down library
// stays shut down.
void SetLibraryState(const std::string& state, bool force);
std::string GetLibraryState();

// The shared logger with `subComponent` (the caller's class name) set, or null
// once the library is shut down or when it cannot be made. The caller holds
// LogMutex from this call to the end of its write. Only the first call of a
// context names the log file: "KVLClient_" + name1 + name2 (or "default")
// + ".log".
Logger* GetLogger(std::string_view subComponent, std::string_view name1, std::string_view name2);

}  // namespace talvo::kvl::internal
