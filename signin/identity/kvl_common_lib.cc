#include "signin/identity/kvl_common_lib.h"

#include <array>

#include "signin/foundation/with_logger.h"
#include "signin/identity/kvl_lib_factory.h"
#include "signin/transport/storage_manager.h"

namespace talvo::kvl::internal {
namespace {

constexpr std::array<int32_t, 42> kQisToKvl = {
    0,   5,   238, 301, 105, 501, 101, 102, 106, 103, 108, 104, 501, 501,  // 0-13
    239, 240, 241, 242, 317, 302, 303, 304, 305, 306, 307, 503, 308, 309,  // 14-27
    311, 312, 313, 314, 315, 316, 318, 319, 320, 321, 323, 322, 324, 326,  // 28-41
};

constexpr std::array<int32_t, 30> kPavoToKvl = {
    0,   229, 104, 103, 230, 231, 232, 233, 234, 235,  // 0-9
    501, 501, 501, 501, 236, 503, 236, 503, 503, 503,  // 10-19
    301, 302, 308, 306, 303, 304, 503, 102, 503, 501,  // 20-29
};

template <size_t N>
KvlStatusCode Lookup(const std::array<int32_t, N>& table, int32_t status) {
  if (status < 0 || static_cast<size_t>(status) >= N)
    return KvlStatusCode::GenericFailure;
  return static_cast<KvlStatusCode>(table[static_cast<size_t>(status)]);
}

}  // namespace

KvlCommonLib* KvlCommonLib::GetInstance() {
  static KvlCommonLib* const instance = new KvlCommonLib();
  return instance;
}

KvlStatusCode KvlCommonLib::MapQISConnectorStatus(int32_t status) {
  return Lookup(kQisToKvl, status);
}

bool KvlCommonLib::HandleTokenInvalidation() {
  WithLogger("KvlCommonLib",
             [](Logger& logger) { logger.Info("%s: invoked", "HandleTokenInvalidation"); });
  KvlLibContext* context = KvlLibContext::GetInstance();
  const std::unique_ptr<IUserPrincipalMgr> principals = KvlLibFactory::CreateUserPrincipalManager();
  const std::unique_ptr<QISConnector> connector =
      KvlLibFactory::CreateQisConnector(context, "", "", "");
  const StorageManagerPtr storage = context->CreateStorageManager();
  PrincipalMgrOperationStatus status = 0;
  (void)principals->GetUserPrincipal(status);
  (void)principals->RemoveUserPrincipal();
  connector->ClearCaches();
  if (storage)
    storage->RemoveOSUserGuid();
  KvlLibFactory::GetInMemoryStorage(context)->Flush();
  return true;
}

KvlStatusCode MapPavoStatusToKvlStatus(int32_t status) {
  return Lookup(kPavoToKvl, status);
}

}  // namespace talvo::kvl::internal
