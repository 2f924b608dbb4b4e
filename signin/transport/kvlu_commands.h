#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "signin/transport/storage_seams.h"

namespace talvo::kvl::internal {

// The library's runner of utility-helper commands: one per process, made by
// the first GetInstance with that caller's id (application id directly
// followed by its version) and kept, whatever id later callers give, until
// ResetInstance. Holders share it, so a command in flight keeps its runner
// when the library resets.
//
// Nothing here starts the helper yet: every command answers as when the
// helper could not be run (4 for the keychain commands, 503 for the
// hand-overs), after the argument checks of the hand-overs (5).
class KvluCommands : public KvluIdentityCommands, public KvluStorageCommands {
 public:
  static std::shared_ptr<KvluCommands> GetInstance(const std::string& callerId);
  // Drops the process's runner (the next GetInstance makes a new one). 0.
  static int32_t ResetInstance();

  const std::string& GetCallerId() const { return callerId_; }

  int32_t SetProxyCredentials(const std::string& userName, const std::string& password);
  int32_t UpdateIdentity(const std::string& deviceToken, const std::string& deviceId,
                         std::string& userProfile) override;
  int32_t Signout(const std::string& userGuid) override;
  int32_t KVLUSaveToStorage(const std::string& resourceName, const std::string& key,
                            const std::string& data) override;
  int32_t KVLUGetItemFromStorage(const std::string& resourceName, const std::string& key,
                                 std::string& data) override;
  int32_t KVLUDeleteItemFromStorage(const std::string& resourceName,
                                    const std::string& key) override;

  explicit KvluCommands(std::string callerId) : callerId_(std::move(callerId)) {}

 private:
  const std::string callerId_;
};

}  // namespace talvo::kvl::internal
