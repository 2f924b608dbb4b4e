#include "signin/transport/transport_setup.h"

#include "signin/foundation/transport_services.h"
#include "signin/transport/device_identifier.h"

namespace talvo::kvl::internal {

void InstallTransportServices() {
  InstallDeviceIdentifierSource(&GetDeviceIdentifier);
}

}  // namespace talvo::kvl::internal
