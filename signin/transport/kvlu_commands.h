#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "signin/transport/kvlu_request.h"
#include "signin/transport/storage_seams.h"

namespace talvo::kvl::internal {

// The library's runner of utility-helper commands: one per process, made by
// the first GetInstance with that caller's id (application id directly
// followed by its version) and kept, whatever id later callers give, until
// ResetInstance. Holders share it, so a command in flight keeps its runner
// when the library resets.
//
// Each command writes a request file (kvlu_request.h) and starts the helper
// with "--caller=ID", its mode's flag and "--filepath=FILE". The helper is
// started only when nobody but root and this process's user can have placed
// it (platform/program_placement.h). Hand-overs return once it is started;
// keychain commands wait for its answer on standard output (at most 30 s,
// nominal, then it is killed), take a status from it only when it began with
// a number and the helper ended on its own, and delete their request file.
// Commands may run on several threads at once.
class KvluCommands : public KvluIdentityCommands, public KvluStorageCommands {
 public:
  static std::shared_ptr<KvluCommands> GetInstance(const std::string& callerId);
  // Drops the process's runner (the next GetInstance makes a new one). 0.
  static int32_t ResetInstance();

  const std::string& GetCallerId() const { return callerId_; }

  // Hand-overs: 0 once the helper is started; 5 for a missing argument; 503
  // when no request file could be written or the helper could not be found,
  // trusted or started.
  int32_t SetProxyCredentials(const std::string& userName, const std::string& password);
  // Without `userProfile`, fills it with a fresh token answer from the
  // identity service first: a refusal (3 or 34) invalidates the stored token,
  // and any failure empties it and gives 214. The device token and id then
  // become the in-memory principal and identifier, before the helper is
  // looked for, so the sign-in goes on whether or not a helper is installed.
  int32_t UpdateIdentity(const std::string& deviceToken, const std::string& deviceId,
                         std::string& userProfile) override;
  int32_t Signout(const std::string& userGuid) override;

  // Keychain commands: the helper's status, 4 when it was not run. A helper
  // that gave no status (no number at the start of its output, ended by a
  // signal or killed at the limit) fails the command: 1 for a save or a
  // delete, 3 for a read, and the read's data stays as it was.
  int32_t KVLUSaveToStorage(const std::string& resourceName, const std::string& key,
                            const std::string& data) override;
  int32_t KVLUGetItemFromStorage(const std::string& resourceName, const std::string& key,
                                 std::string& data) override;
  int32_t KVLUDeleteItemFromStorage(const std::string& resourceName,
                                    const std::string& key) override;

  // The request file of `request`: its path, empty for an unknown mode or a
  // file that could not be written.
  std::string CreateXMLForModeAndData(const KvluRequestData& request);
  std::string WriteXMLDataToFile(const std::string& xml);
  // The helper's path, found once and then kept; empty (asked again next
  // time) while it is in neither of its places.
  std::string FetchKvluPath();
  // Starts the helper for `modeFlag` (and `requestFile` with `passFile`). With
  // `wait`, waits for its answer and reads `status` and `data` from it;
  // `answered` (when given) tells whether it gave a status. 0 when it ran, 5
  // without a request file, 503 when it could not be found, trusted or
  // started.
  int32_t LaunchKVLU(const std::string& modeFlag, const std::string& requestFile, int32_t& status,
                     std::string& data, bool wait, bool passFile, bool* answered = nullptr);

  explicit KvluCommands(std::string callerId) : callerId_(std::move(callerId)) {}

 private:
  int32_t HandOver(const char* command, const KvluRequestData& request, const char* flag);
  int32_t RunKeychainCommand(const char* command, const KvluRequestData& request, const char* flag,
                             std::string& data, int32_t failedStatus);

  const std::string callerId_;
  std::mutex pathMutex_;
  std::string helperPath_;
  KvluRequestFiles requestFiles_;
};

}  // namespace talvo::kvl::internal
