#include "platform/net/trust_store.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>

namespace platform::net {

namespace {

// Enough for the settings a process goes through; the oldest goes first (the connections
// that use it keep their own reference).
constexpr size_t kKeptStores = 4;

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modifiedNs = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> IdentityOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0)
    return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, st.st_size,
                      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Where libcurl itself would read the system's authorities: its built-in defaults.
struct SystemAuthorities {
  std::string file;
  std::string folder;
};

const SystemAuthorities& System() {
  static const SystemAuthorities authorities = [] {
    SystemAuthorities found;
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info && info->age >= CURLVERSION_SEVENTH) {
      if (info->cainfo)
        found.file = info->cainfo;
      if (info->capath)
        found.folder = info->capath;
    }
    return found;
  }();
  return authorities;
}

// Reads the authorities in the order libcurl does (bundle, folder), then the extra file. The
// folder is only recorded: its files are read when a chain needs one of them.
X509_STORE* Build(const std::string& extraCaFile) {
  X509_STORE* store = X509_STORE_new();
  if (!store)
    return nullptr;
  const SystemAuthorities& system = System();
  const bool built =
      (system.file.empty() || X509_STORE_load_file(store, system.file.c_str()) == 1) &&
      (system.folder.empty() || X509_STORE_load_path(store, system.folder.c_str()) == 1) &&
      (extraCaFile.empty() || X509_STORE_load_file(store, extraCaFile.c_str()) == 1) &&
      X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN) == 1;
  if (!built) {
    X509_STORE_free(store);
    // The reasons stay out of the thread's error queue, where the handshake would find them.
    ERR_clear_error();
    return nullptr;
  }
  return store;
}

struct Kept {
  std::string extraCaFile;
  std::optional<FileIdentity> identity;  // none for no extra file
  X509_STORE* store = nullptr;           // the cache's own reference
};

// Never destroyed: a connection may still be set up while the process exits.
struct Cache {
  std::mutex mutex;
  std::deque<Kept> kept;  // the newest last
  uint64_t built = 0;
};

Cache& TheCache() {
  static Cache* cache = new Cache;
  return *cache;
}

}  // namespace

bool InstallTrustStore(void* sslContext, const std::string& extraCaFile) {
  std::optional<FileIdentity> identity;
  if (!extraCaFile.empty()) {
    identity = IdentityOf(extraCaFile);
    if (!identity)
      return false;
  }
  Cache& cache = TheCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  auto same = std::find_if(cache.kept.begin(), cache.kept.end(),
                           [&](const Kept& k) { return k.extraCaFile == extraCaFile; });
  if (same != cache.kept.end() && same->identity != identity) {
    X509_STORE_free(same->store);
    cache.kept.erase(same);
    same = cache.kept.end();
  }
  if (same == cache.kept.end()) {
    X509_STORE* store = Build(extraCaFile);
    if (!store)
      return false;
    ++cache.built;
    if (cache.kept.size() == kKeptStores) {
      X509_STORE_free(cache.kept.front().store);
      cache.kept.pop_front();
    }
    cache.kept.push_back({extraCaFile, identity, store});
    same = cache.kept.end() - 1;
  }
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslContext), same->store);
  return true;
}

uint64_t TrustStoresBuilt() {
  Cache& cache = TheCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  return cache.built;
}

}  // namespace platform::net
