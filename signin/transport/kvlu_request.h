#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace talvo::kvl::internal {

// The modes of the utility helper's requests ("mode" in the file), and the
// flags that select them on its command line.
inline constexpr char kKvluModeProxyCredentials[] = "proxycredentials";
inline constexpr char kKvluModeUpdateIdentity[] = "updateidentity";
inline constexpr char kKvluModeSignout[] = "signout";
inline constexpr char kKvluModeGetItem[] = "getitemfromstorage";
inline constexpr char kKvluModeSaveItem[] = "savetostorage";
inline constexpr char kKvluModeDeleteItem[] = "deleteitemfromstorage";

inline constexpr char kKvluFlagProxyCredentials[] = "--proxycredentials";
inline constexpr char kKvluFlagUpdateIdentity[] = "--updateidentity";
inline constexpr char kKvluFlagSignout[] = "--signout";
inline constexpr char kKvluFlagGetItem[] = "--getitemfromstorage";
inline constexpr char kKvluFlagSaveItem[] = "--savetostorage";
inline constexpr char kKvluFlagDeleteItem[] = "--deleteitemfromstorage";

// The content of one request; each command fills what its mode carries.
struct KvluRequestData {
  std::string mode;
  std::string proxyUserName;
  std::string proxyPassword;
  std::string userGuid;
  std::string deviceToken;
  std::string deviceId;
  std::string userProfile;  // the identity service's token answer
  std::string resourceName;
  std::string key;
  std::string data;
};

// The request as the helper reads it: root "KVLUInfo" without a declaration,
// "mode", "source" ("kvl") and the mode's elements, values escaped, printed
// in tinyxml2's default form. False (nothing written) for an unknown mode.
bool PrintKvluRequest(const KvluRequestData& request, std::string& xml);

// The request files of one runner of helper commands. Each file is new: made
// 0600 with O_EXCL and O_NOFOLLOW, so a name that already stands (a file or a
// link) is refused, never truncated or followed. A hand-over's file belongs to
// the helper once it is started; the runner remembers it and, each time it
// writes another, removes those it wrote more than ten minutes (nominal)
// before, which a helper has read long since or never will.
class KvluRequestFiles {
 public:
  enum class Failure { kNone, kNoTempFolder, kNoFolder, kNoUuid, kNotWritten };

  // Writes `text` into "<temporary folder>/<new UUID>": the path, or empty
  // with `failure` set.
  std::string Write(const std::string& text, Failure& failure);
  // The file of a started hand-over, left to the helper.
  void HandedOver(const std::string& path);
  // Removes a file nobody will read (a keychain command's, once its helper
  // has ended, or a hand-over's whose helper did not start).
  static void Remove(const std::string& path);

 private:
  void RemoveStale();

  struct Kept {
    std::string path;
    std::chrono::steady_clock::time_point written;
  };
  std::mutex mutex_;
  std::vector<Kept> handedOver_;
};

}  // namespace talvo::kvl::internal
