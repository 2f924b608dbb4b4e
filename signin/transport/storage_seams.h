#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace talvo::kvl::internal {

// The utility helper's keychain commands, as the keychain storage hands them
// over when the routing marker is present. Each returns the helper's
// SecureStorageStatus, 4 when the helper was not run.
class KvluStorageCommands {
 public:
  virtual ~KvluStorageCommands() = default;
  virtual int32_t KVLUSaveToStorage(const std::string& resourceName, const std::string& key,
                                    const std::string& data) = 0;
  virtual int32_t KVLUGetItemFromStorage(const std::string& resourceName, const std::string& key,
                                         std::string& data) = 0;
  virtual int32_t KVLUDeleteItemFromStorage(const std::string& resourceName,
                                            const std::string& key) = 0;
};

// Where failed keychain calls are reported (the storage analytics event): the
// status as signed decimal text.
class StorageEventSink {
 public:
  virtual ~StorageEventSink() = default;
  virtual void SendForItem(const std::string& key, int32_t operation,
                           const std::string& status) = 0;
  virtual void SendForScope(int32_t operation, const std::string& status) = 0;
  virtual void Send(int32_t operation, const std::string& status, int32_t subType) = 0;
};

// The helper's identity hand-overs, as the principal store makes them. The
// real UpdateIdentity also keeps the device token as the in-memory principal
// that the sign-in road reads. Both return a KvlStatusCode.
class KvluIdentityCommands {
 public:
  virtual ~KvluIdentityCommands() = default;
  virtual int32_t UpdateIdentity(const std::string& deviceToken, const std::string& deviceId,
                                 std::string& userProfile) = 0;
  virtual int32_t Signout(const std::string& userGuid) = 0;
};

// What the helper's identity hand-over asks of the identity layer.
class KvluIdentityServices {
 public:
  virtual ~KvluIdentityServices() = default;
  // Exchanges the device token at the identity service, never answering from
  // a cached access token: a QISConnectorStatus, 0 with the whole token answer
  // in `response`; 3 access denied, 34 password changed recently.
  virtual int32_t FetchAccessTokenFromDeviceToken(const std::string& deviceToken,
                                                  const std::string& deviceId,
                                                  std::string& response) = 0;
  // Makes the library forget the signed-in user (the stored principal, whose
  // removal signs the helper out, the identity caches, the in-memory one).
  virtual void HandleTokenInvalidation() = 0;
};

// What the principal store asks of the library factory.
class PrincipalFactory {
 public:
  virtual ~PrincipalFactory() = default;
  // The decrypted identifier of the stored principal (when `consultStored`),
  // else the context's cached one, else a new UUID.
  virtual std::string GetIdentifierForQISInteraction(bool consultStored) = 0;
  virtual std::shared_ptr<KvluIdentityCommands> CreateKvluCommands() = 0;
};

// The library factory and the ingest layer install these when they start;
// until then a routed call gets status 4 and failed calls go unreported.
// Both are shared, so a call in flight keeps what it took.
void InstallKvluStorageCommands(std::shared_ptr<KvluStorageCommands> commands);
std::shared_ptr<KvluStorageCommands> CreateKvluStorageCommands();
void InstallStorageEventSink(std::shared_ptr<StorageEventSink> sink);
std::shared_ptr<StorageEventSink> GetStorageEventSink();
// Without a factory the principal store has no identifier to add and hands
// nothing over.
void InstallPrincipalFactory(std::shared_ptr<PrincipalFactory> factory);
std::shared_ptr<PrincipalFactory> GetPrincipalFactory();
// Without them the helper's identity hand-over cannot fetch a token answer.
void InstallKvluIdentityServices(std::shared_ptr<KvluIdentityServices> services);
std::shared_ptr<KvluIdentityServices> GetKvluIdentityServices();

}  // namespace talvo::kvl::internal
