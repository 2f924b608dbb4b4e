#pragma once

#include <cstdint>

#include "signin/foundation/kvl_status_code.h"

namespace talvo::kvl::internal {

// The stateless half of the library's facade: one per process, made on first
// use. Its mappings are pure functions and may be called from any thread.
class KvlCommonLib {
 public:
  static KvlCommonLib* GetInstance();

  KvlCommonLib(const KvlCommonLib&) = delete;
  KvlCommonLib& operator=(const KvlCommonLib&) = delete;

  // The library status of an identity-connector status (0 to 41 by table,
  // anything else 503 GenericFailure).
  static KvlStatusCode MapQISConnectorStatus(int32_t status);

  // Makes the library forget the signed-in user: the stored principal (whose
  // removal has the helper sign the user out), every token, profile and
  // throttle state the identity connectors keep, the operating-system user
  // item and the in-memory principal and identifier. Always true; any thread.
  bool HandleTokenInvalidation();

 private:
  KvlCommonLib() = default;
};

// The library status of a workflow-service status (0 to 29 by table, anything
// else 503 GenericFailure).
KvlStatusCode MapPavoStatusToKvlStatus(int32_t status);

}  // namespace talvo::kvl::internal
