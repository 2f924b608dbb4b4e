/*
 * Keeps process-wide slots through which one layer installs an object and another fetches it. One
 * mutex guards all the slots, and a getter copies the shared_ptr under it, so a replaced object
 * lives until its last user lets go. A slot is null until something is installed, and installing
 * null empties it.
 */
#include "signin/transport/storage_seams.h"

#include <mutex>

namespace talvo::kvl::internal {
namespace {

// Never destroyed, like the slots below, so they stay usable during static destruction at exit.
std::mutex& SeamMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}
std::shared_ptr<KvluStorageCommands>& Commands() {
  static auto* commands = new std::shared_ptr<KvluStorageCommands>;
  return *commands;
}
std::shared_ptr<StorageEventSink>& Sink() {
  static auto* sink = new std::shared_ptr<StorageEventSink>;
  return *sink;
}

std::shared_ptr<PrincipalFactory>& Factory() {
  static auto* factory = new std::shared_ptr<PrincipalFactory>;
  return *factory;
}

std::shared_ptr<KvluIdentityServices>& IdentityServices() {
  static auto* services = new std::shared_ptr<KvluIdentityServices>;
  return *services;
}

}  // namespace

void InstallKvluIdentityServices(std::shared_ptr<KvluIdentityServices> services) {
  std::lock_guard lock(SeamMutex());
  // May destroy the previous object with the mutex held, so its destructor must not call these
  // functions.
  IdentityServices() = std::move(services);
}

std::shared_ptr<KvluIdentityServices> GetKvluIdentityServices() {
  std::lock_guard lock(SeamMutex());
  return IdentityServices();
}

void InstallPrincipalFactory(std::shared_ptr<PrincipalFactory> factory) {
  std::lock_guard lock(SeamMutex());
  Factory() = std::move(factory);
}

std::shared_ptr<PrincipalFactory> GetPrincipalFactory() {
  std::lock_guard lock(SeamMutex());
  return Factory();
}

void InstallKvluStorageCommands(std::shared_ptr<KvluStorageCommands> commands) {
  std::lock_guard lock(SeamMutex());
  Commands() = std::move(commands);
}

// Makes nothing new: callers share the installed object.
std::shared_ptr<KvluStorageCommands> CreateKvluStorageCommands() {
  std::lock_guard lock(SeamMutex());
  return Commands();
}

void InstallStorageEventSink(std::shared_ptr<StorageEventSink> sink) {
  std::lock_guard lock(SeamMutex());
  Sink() = std::move(sink);
}

std::shared_ptr<StorageEventSink> GetStorageEventSink() {
  std::lock_guard lock(SeamMutex());
  return Sink();
}

}  // namespace talvo::kvl::internal
