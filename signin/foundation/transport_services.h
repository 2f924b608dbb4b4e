#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace talvo::kvl::internal {

class StorageManager;

// What the library's transport layer, which builds on this one, lends the
// library context: the device identifier of a kind (0 device, 1 user, 2
// virtual desktop) and new storage managers. The transport installs both at
// start-up; until then there is no identifier (status 1) and no storage
// manager. A storage manager comes with the transport's own way to destroy it,
// since this layer never sees the whole class.
using StorageManagerPtr = std::unique_ptr<StorageManager, void (*)(StorageManager*)>;
using DeviceIdentifierSource = int32_t (*)(int32_t kind, std::string& text);
using StorageManagerMaker = StorageManagerPtr (*)(bool virtualEnvironment);

void InstallDeviceIdentifierSource(DeviceIdentifierSource source);
void InstallStorageManagerMaker(StorageManagerMaker maker);

int32_t GetDeviceIdentifierFromTransport(int32_t kind, std::string& text);
StorageManagerPtr MakeStorageManagerFromTransport(bool virtualEnvironment);

}  // namespace talvo::kvl::internal
