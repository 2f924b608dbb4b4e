#pragma once

#include <mutex>
#include <string>

#include "signin/foundation/kvl_status_code.h"

namespace talvo::kvl::internal {

// The sign-in values the library keeps between calls for the life of the
// process but never writes anywhere: the signed-in user's device token (the
// principal), the identifier that goes with it to the identity service, and
// two user GUIDs of the workflow results. One instance, one lock.
class InMemoryStorage {
 public:
  static InMemoryStorage* GetInstance();

  // Empties all four values (the library's session reset). Always true.
  bool Reset();
  // Forgets the principal and its identifier (sign-out, token invalidation);
  // the two user GUIDs stay.
  void Flush();

  std::string GetPrincipal();
  std::string GetIdentifierForQISInteraction();
  std::string GetCachedUserGuid();
  std::string GetTokenUserGuid();
  void SetPrincipal(const std::string& principal);
  void SetIdentifierForQISInteraction(const std::string& identifier);
  void SetCachedUserGuid(const std::string& guid);
  void SetTokenUserGuid(const std::string& guid);

  // The status a local sign-out result carries: 404.
  KvlStatusCode GetOverrideStatusForLocalSignout();

 private:
  InMemoryStorage() = default;

  std::string principal_;
  std::string identifier_;
  std::string cachedUserGuid_;
  std::string tokenUserGuid_;
};

}  // namespace talvo::kvl::internal
