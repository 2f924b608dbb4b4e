#include "signin/transport/transport_setup.h"

#include "signin/foundation/transport_services.h"
#include "signin/transport/device_identifier.h"
#include "signin/transport/storage_manager.h"

namespace talvo::kvl::internal {

void InstallTransportServices() {
  InstallDeviceIdentifierSource(&GetDeviceIdentifier);
  InstallStorageManagerMaker(&CreateStorageManager);
}

}  // namespace talvo::kvl::internal
