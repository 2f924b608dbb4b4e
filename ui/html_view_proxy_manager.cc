#include "ui/html_view_proxy_manager.h"

#include <algorithm>

namespace {

// Guards the instance pointer; views register and leave on the main thread,
// credentials may arrive from the workflow thread.
std::mutex instanceMutex;
HTMLViewProxyManager* instance = nullptr;

}  // namespace

HTMLViewProxyManager* HTMLViewProxyManager::getHTMLViewProxyManagerInstance() {
  std::lock_guard lock(instanceMutex);
  if (!instance)
    instance = new HTMLViewProxyManager;
  return instance;
}

void HTMLViewProxyManager::setProxyCrdentials(const std::string& userName,
                                              const std::string& password) {
  std::lock_guard lock(mutex_);
  authProxyUserName_ = userName;
  authProxyPassword_ = password;
}

std::string HTMLViewProxyManager::getProxyUsername() const {
  std::lock_guard lock(mutex_);
  return authProxyUserName_;
}

std::string HTMLViewProxyManager::getProxyPassword() const {
  std::lock_guard lock(mutex_);
  return authProxyPassword_;
}

std::vector<platform::web::WebView*> HTMLViewProxyManager::getWebViewInstances() const {
  std::lock_guard lock(mutex_);
  return webViewInstances_;
}

void HTMLViewProxyManager::addWebViewReference(platform::web::WebView* view) {
  HTMLViewProxyManager* manager = getHTMLViewProxyManagerInstance();
  std::lock_guard lock(manager->mutex_);
  auto& views = manager->webViewInstances_;
  if (std::find(views.begin(), views.end(), view) == views.end())
    views.push_back(view);
}

void HTMLViewProxyManager::removeWebViewReference(platform::web::WebView* view) {
  std::lock_guard lock(instanceMutex);
  if (!instance)
    return;
  bool last;
  {
    std::lock_guard managerLock(instance->mutex_);
    auto& views = instance->webViewInstances_;
    views.erase(std::remove(views.begin(), views.end(), view), views.end());
    last = views.empty();
  }
  if (last) {
    delete instance;
    instance = nullptr;
  }
}
