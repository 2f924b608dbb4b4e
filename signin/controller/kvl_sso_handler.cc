#include "signin/controller/kvl_sso_handler.h"

#include <mutex>
#include <utility>

namespace talvo::kvl::internal {
namespace {

std::mutex g_instanceLock;
std::shared_ptr<KvlSSOHandler>& Instance() {
  static auto* instance = new std::shared_ptr<KvlSSOHandler>();  // outlives exit-time callers
  return *instance;
}

}  // namespace

std::shared_ptr<KvlSSOHandler> KvlSSOHandler::GetInstance(Callback callback) {
  std::shared_ptr<KvlSSOHandler> previous;
  auto made = std::make_shared<KvlSSOHandler>(std::move(callback));
  {
    std::lock_guard lock(g_instanceLock);
    previous = std::exchange(Instance(), made);
  }
  if (previous && !previous->IsStopped())
    previous->Stop();
  return made;
}

void KvlSSOHandler::StartWatching() {
  stopped_.store(false);
}

void KvlSSOHandler::Stop() {
  stopped_.store(true);
}

}  // namespace talvo::kvl::internal
