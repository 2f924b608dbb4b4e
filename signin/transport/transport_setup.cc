/*
 * Hands the addresses of three functions to the install calls, one for each service; none of the
 * three is called here, only its pointer passed on.
 */
#include "signin/transport/transport_setup.h"

#include "signin/foundation/ingest_services.h"
#include "signin/foundation/transport_services.h"
#include "signin/transport/device_identifier.h"
#include "signin/transport/ingest_post.h"
#include "signin/transport/storage_manager.h"

namespace talvo::kvl::internal {

void InstallTransportServices() {
  InstallDeviceIdentifierSource(&GetDeviceIdentifier);
  InstallStorageManagerMaker(&CreateStorageManager);
  InstallIngestPoster(&PostIngestRequest);
}

}  // namespace talvo::kvl::internal
