#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "signin/foundation/throttling.h"
#include "signin/identity/qis_connector.h"

// The identity connector's process-wide maps, shared by every connector
// object. Each has a mutex of its own; the lock order is the refresh-token
// map's before the access-token map's, and any map's before LogMutex. No map
// mutex is held while a request is on the network.
namespace talvo::kvl::internal::qis_maps {

struct ThrottledRequestMap {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<ThrottledRequestState>> states;
};

// Device-token key (hash of client id, secret, scope and device token) to the
// refresh token of its last successful exchange.
struct RefreshTokenMap {
  std::mutex mutex;
  std::map<std::string, std::string> tokens;
};

// Refresh token to its access token.
struct AccessTokenMap {
  std::mutex mutex;
  std::map<std::string, QISConnector::AccessTokenEntry> entries;
};

// Access token to its identity profile.
struct QISProfileMap {
  std::mutex mutex;
  std::map<std::string, QISConnector::ProfileEntry> entries;
};

// Made on first use and never destroyed, so a thread still at work while the
// process ends never meets a destroyed map.
ThrottledRequestMap& Throttled();
RefreshTokenMap& RefreshTokens();
AccessTokenMap& AccessTokens();
QISProfileMap& Profiles();

}  // namespace talvo::kvl::internal::qis_maps
