/*
 * Builds identifier texts by chaining decorators, each adding its own digest to the text of the
 * one it wraps, and keeps one finished text per kind for the whole process. GetDeviceIdentifier
 * looks in the cache first and otherwise builds a chain, asks it once and discards it.
 */
#include "signin/transport/device_identifier.h"

#include <map>
#include <mutex>

#include "signin/foundation/kvl_constants.h"
#include "signin/foundation/signin_os_utils.h"

namespace talvo::kvl::internal {
namespace {

struct IdentifierCache {
  std::mutex lock;
  std::map<int32_t, std::string> texts;
};

IdentifierCache& Cache() {
  static IdentifierCache* cache = new IdentifierCache();  // outlives every caller
  return *cache;
}

// The innermost object contributes first, so kind 1 gives the serial digest, "-" and the user
// hash. An unknown kind is treated as a device.
std::unique_ptr<DeviceIdentifier> ChainFor(int32_t kind) {
  auto plain = std::make_unique<DeviceIdentifierImpl>();
  switch (kind) {
    case 2:
      return std::make_unique<DeviceIdentifierForVDI>(std::move(plain));
    case 1:
      return std::make_unique<DeviceIdentifierForUser>(
          std::make_unique<DeviceIdentifierForDevice>(std::move(plain)));
    default:
      return std::make_unique<DeviceIdentifierForDevice>(std::move(plain));
  }
}

}  // namespace

int32_t DeviceIdentifierImpl::GetIdentifier(std::string& text) {
  text = identifier_;
  return 0;
}

int32_t DeviceIdentifierImpl::IsSameIdentifier(const std::string& text, bool& same) {
  same = false;
  // An identifier that was never set matches nothing, not even an empty text.
  if (identifier_.empty() || identifier_ != text)
    return 1;
  same = true;
  return 0;
}

int32_t BaseDeviceIdentifierDecorator::GetIdentifier(std::string& text) {
  std::string digest;
  // The digest comes first, so a failure leaves both text and identifier_ as they were.
  if (GetDigest(digest) != 0)
    return 1;
  std::string work;
  if (wrapped_->GetIdentifier(work) == 0) {
    // No separator is put before the first part: "" and digest "S" give "S", then "-" and "U" give
    // "S-U".
    if (!work.empty())
      work += Separator();
    work += digest;
  }
  identifier_ = work;
  text = work;
  return 0;
}

int32_t BaseDeviceIdentifierDecorator::IsSameIdentifier(const std::string& text, bool& same) {
  same = false;
  // Built on first comparison; later ones use the kept text until GetIdentifier runs again.
  if (identifier_.empty()) {
    std::string ignored;
    if (int32_t status = GetIdentifier(ignored); status != 0)
      return status;
  }
  if (identifier_ != text)
    return 1;
  same = true;
  return 0;
}

int32_t DeviceIdentifierForDevice::GetDigest(std::string& digest) {
  return OSUtils::GetHashedSerialNumber(digest);
}
const char* DeviceIdentifierForDevice::Separator() const {
  return kDot;
}

int32_t DeviceIdentifierForUser::GetDigest(std::string& digest) {
  return OSUtils::GetOsUserIdHash(digest);
}
const char* DeviceIdentifierForUser::Separator() const {
  return kDash;
}

int32_t DeviceIdentifierForVDI::GetDigest(std::string& digest) {
  return OSUtils::GetOsUserIdHash(digest);
}
const char* DeviceIdentifierForVDI::Separator() const {
  return kDash;
}

int32_t GetDeviceIdentifier(int32_t kind, std::string& text) {
  IdentifierCache& cache = Cache();
  {
    std::lock_guard lock(cache.lock);
    auto found = cache.texts.find(kind);
    // An empty kept text counts as missing and is built again.
    if (found != cache.texts.end() && !found->second.empty()) {
      text = found->second;
      return 0;
    }
  }
  // Built without the lock, so two callers may both build; the later one replaces the entry.
  std::string built;
  if (int32_t status = ChainFor(kind)->GetIdentifier(built); status != 0)
    return status;
  std::lock_guard lock(cache.lock);
  cache.texts[kind] = built;
  text = std::move(built);
  return 0;
}

int32_t ResetDeviceIdentifiers() {
  IdentifierCache& cache = Cache();
  std::lock_guard lock(cache.lock);
  cache.texts.clear();
  return 0;
}

}  // namespace talvo::kvl::internal
