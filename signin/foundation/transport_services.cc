/*
 * Holds two function pointers that another layer installs and forwards requests to them, answering
 * with status 1 or an empty pointer while none is installed.
 */
#include "signin/foundation/transport_services.h"

#include <atomic>

namespace talvo::kvl::internal {
namespace {

std::atomic<DeviceIdentifierSource> g_deviceIdentifierSource{nullptr};
std::atomic<StorageManagerMaker> g_storageManagerMaker{nullptr};

}  // namespace

void InstallDeviceIdentifierSource(DeviceIdentifierSource source) {
  g_deviceIdentifierSource.store(source);
}

void InstallStorageManagerMaker(StorageManagerMaker maker) {
  g_storageManagerMaker.store(maker);
}

int32_t GetDeviceIdentifierFromTransport(int32_t kind, std::string& text) {
  // One load serves both the null test and the call, so an install in between cannot change the
  // pointer used.
  DeviceIdentifierSource source = g_deviceIdentifierSource.load();
  if (source == nullptr)
    return 1;
  return source(kind, text);
}

StorageManagerPtr MakeStorageManagerFromTransport(bool virtualEnvironment) {
  StorageManagerMaker maker = g_storageManagerMaker.load();
  if (maker == nullptr)
    return StorageManagerPtr(nullptr, nullptr);
  return maker(virtualEnvironment);
}

}  // namespace talvo::kvl::internal
