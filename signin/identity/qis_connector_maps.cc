/*
 * Keeps the results that QISConnector objects share across the process. The maps form a chain: a
 * device-token key leads to a refresh token, that to an access token, and that to a profile, while
 * throttling states stand apart. The get, set and remove methods lock the map they touch and copy
 * values in or out, so no caller holds a reference into a map. Entries are returned even after
 * their expiry, which the caller has to check.
 */
#include "signin/identity/qis_connector_maps.h"

#include "signin/foundation/with_logger.h"

namespace talvo::kvl::internal {
namespace qis_maps {

ThrottledRequestMap& Throttled() {
  // C++ runs this initialiser once even when threads race to the first call, so the accessors need
  // no lock of their own.
  static auto* const map = new ThrottledRequestMap;
  return *map;
}

RefreshTokenMap& RefreshTokens() {
  static auto* const map = new RefreshTokenMap;
  return *map;
}

AccessTokenMap& AccessTokens() {
  static auto* const map = new AccessTokenMap;
  return *map;
}

QISProfileMap& Profiles() {
  static auto* const map = new QISProfileMap;
  return *map;
}

}  // namespace qis_maps

using namespace qis_maps;

// Reader and writer must build the key from the same parts in the same order, or a kept token is
// not found again.
std::string QISConnector::RefreshTokenKey(const std::string& deviceToken) const {
  return HashText(ClientId() + ClientSecret() + Scope() + deviceToken);
}

std::string QISConnector::GetRefreshTokenFromMap(const std::string& key) {
  RefreshTokenMap& map = RefreshTokens();
  std::lock_guard lock(map.mutex);
  const auto it = map.tokens.find(key);
  // The copy is made before the lock is released. An empty string means no entry.
  return it == map.tokens.end() ? std::string() : it->second;
}

void QISConnector::SetRefreshTokenInMap(const std::string& key, const std::string& refreshToken) {
  RefreshTokenMap& map = RefreshTokens();
  std::lock_guard lock(map.mutex);
  map.tokens[key] = refreshToken;
}

void QISConnector::RemoveRefreshTokenFromMap(const std::string& key) {
  RefreshTokenMap& map = RefreshTokens();
  std::lock_guard lock(map.mutex);
  const auto it = map.tokens.find(key);
  if (it == map.tokens.end())
    return;
  // Must run before the erase, because it->second is passed by reference and erasing first would
  // leave it dangling. The refresh-token mutex is still held here, which is what fixes the lock
  // order of the two maps.
  RemoveAccessTokenFromMap(it->second);
  map.tokens.erase(it);
}

QISConnector::AccessTokenEntry QISConnector::GetAccessTokenFromMap(
    const std::string& refreshToken) {
  AccessTokenMap& map = AccessTokens();
  std::lock_guard lock(map.mutex);
  const auto it = map.entries.find(refreshToken);
  const bool found = it != map.entries.end();
  WithLogger("QISConnector", [found](Logger& logger) {
    logger.Debug(
        found ? "%s - Access token found in cache" : "%s - Access token not found in cache",
        "GetAccessTokenFromMap");
  });
  return found ? it->second : AccessTokenEntry{};
}

void QISConnector::SetAccessTokenInMap(const std::string& refreshToken,
                                       const std::string& accessToken, const std::string& response,
                                       uint64_t expiry) {
  AccessTokenMap& map = AccessTokens();
  std::lock_guard lock(map.mutex);
  map.entries[refreshToken] = AccessTokenEntry{accessToken, response, expiry};
}

void QISConnector::RemoveAccessTokenFromMap(const std::string& refreshToken) {
  AccessTokenMap& map = AccessTokens();
  std::lock_guard lock(map.mutex);
  map.entries.erase(refreshToken);
}

void QISConnector::ClearRefreshTokenMap() {
  RefreshTokenMap& map = RefreshTokens();
  std::lock_guard lock(map.mutex);
  map.tokens.clear();
}

void QISConnector::ClearAccessTokenMap() {
  AccessTokenMap& map = AccessTokens();
  std::lock_guard lock(map.mutex);
  map.entries.clear();
}

// Leaves entry untouched on a miss. An expired profile still counts as found, which FetchProfile
// relies on when the service gives no answer.
bool QISConnector::GetQISProfileFromMap(const std::string& accessToken, ProfileEntry& entry) {
  QISProfileMap& map = Profiles();
  std::lock_guard lock(map.mutex);
  const auto it = map.entries.find(accessToken);
  const bool found = it != map.entries.end();
  WithLogger("QISConnector", [found](Logger& logger) {
    logger.Debug(found ? "%s - QIS Profile found in cache" : "%s - QIS Profile not found in cache",
                 "GetQISProfileFromMap");
  });
  if (found)
    entry = it->second;
  return found;
}

void QISConnector::SetQISProfileInMap(const std::string& accessToken, const std::string& profile,
                                      uint64_t expiry) {
  QISProfileMap& map = Profiles();
  std::lock_guard lock(map.mutex);
  map.entries[accessToken] = ProfileEntry{profile, expiry};
}

void QISConnector::RemoveQISProfileFromMap(const std::string& accessToken) {
  QISProfileMap& map = Profiles();
  std::lock_guard lock(map.mutex);
  map.entries.erase(accessToken);
}

void QISConnector::ClearQISProfileMap() {
  QISProfileMap& map = Profiles();
  std::lock_guard lock(map.mutex);
  map.entries.clear();
}

void QISConnector::ClearThrottledRequestMap() {
  ThrottledRequestMap& map = Throttled();
  std::lock_guard lock(map.mutex);
  // The states are held by shared_ptr, so one that a thread still holds outlives its removal from
  // the map.
  map.states.clear();
}

// Each step locks and unlocks its own map, so another thread may add an entry to a map already
// emptied.
void QISConnector::ClearCaches() {
  ClearRefreshTokenMap();
  ClearAccessTokenMap();
  ClearQISProfileMap();
  ClearThrottledRequestMap();
}

QISConnector::CacheSizes QISConnector::GetCacheSizes() {
  // The inner scopes drop each mutex before the next is taken, so the sizes may come from slightly
  // different moments.
  CacheSizes sizes{};
  {
    std::lock_guard lock(RefreshTokens().mutex);
    sizes.refreshTokens = RefreshTokens().tokens.size();
  }
  {
    std::lock_guard lock(AccessTokens().mutex);
    sizes.accessTokens = AccessTokens().entries.size();
  }
  {
    std::lock_guard lock(Profiles().mutex);
    sizes.profiles = Profiles().entries.size();
  }
  {
    std::lock_guard lock(Throttled().mutex);
    sizes.throttleStates = Throttled().states.size();
  }
  return sizes;
}

}  // namespace talvo::kvl::internal
