#include "signin/transport/kvlu_commands.h"

#include <mutex>

#include "signin/foundation/kvl_status_code.h"

namespace talvo::kvl::internal {
namespace {

constexpr int32_t kHelperNotRun = 4;
constexpr int32_t kInvalidParam = static_cast<int32_t>(KvlStatusCode::InvalidParam);
constexpr int32_t kGenericFailure = static_cast<int32_t>(KvlStatusCode::GenericFailure);

struct Singleton {
  std::mutex mutex;
  std::shared_ptr<KvluCommands> instance;
};

Singleton& TheSingleton() {
  static auto* const singleton = new Singleton;
  return *singleton;
}

}  // namespace

std::shared_ptr<KvluCommands> KvluCommands::GetInstance(const std::string& callerId) {
  Singleton& singleton = TheSingleton();
  std::lock_guard lock(singleton.mutex);
  if (!singleton.instance)
    singleton.instance = std::make_shared<KvluCommands>(callerId);
  return singleton.instance;
}

int32_t KvluCommands::ResetInstance() {
  std::shared_ptr<KvluCommands> dropped;
  {
    Singleton& singleton = TheSingleton();
    std::lock_guard lock(singleton.mutex);
    dropped.swap(singleton.instance);
  }
  return 0;
}

int32_t KvluCommands::SetProxyCredentials(const std::string&, const std::string&) {
  return kGenericFailure;
}

int32_t KvluCommands::UpdateIdentity(const std::string& deviceToken, const std::string& deviceId,
                                     std::string&) {
  if (deviceToken.empty() || deviceId.empty())
    return kInvalidParam;
  return kGenericFailure;
}

int32_t KvluCommands::Signout(const std::string& userGuid) {
  if (userGuid.empty())
    return kInvalidParam;
  return kGenericFailure;
}

int32_t KvluCommands::KVLUSaveToStorage(const std::string&, const std::string&,
                                        const std::string&) {
  return kHelperNotRun;
}

int32_t KvluCommands::KVLUGetItemFromStorage(const std::string&, const std::string&, std::string&) {
  return kHelperNotRun;
}

int32_t KvluCommands::KVLUDeleteItemFromStorage(const std::string&, const std::string&) {
  return kHelperNotRun;
}

}  // namespace talvo::kvl::internal
