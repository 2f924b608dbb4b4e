/*
 * Keeps one pair of proxy credentials for the registered web views and supplies it when a view is
 * challenged. Registering a view creates the instance if needed and gives the view its callback;
 * removing the last one deletes the instance. instanceMutex guards the pointer and mutex_ the
 * fields, and where both are held, instanceMutex is taken first.
 */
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

platform::web::ProxyCredentials HTMLViewProxyManager::challengeCredentials() {
  // Held until the copies are made, so the instance cannot be deleted between the check and the
  // read.
  std::lock_guard lock(instanceMutex);
  if (!instance)
    return {};
  std::lock_guard managerLock(instance->mutex_);
  return {instance->authProxyUserName_, instance->authProxyPassword_};
}

void HTMLViewProxyManager::addWebViewReference(platform::web::WebView* view) {
  HTMLViewProxyManager* manager = getHTMLViewProxyManagerInstance();
  std::lock_guard lock(manager->mutex_);
  auto& views = manager->webViewInstances_;
  // A null or already listed view changes nothing in the list, but the instance exists by now
  // either way.
  if (!view || std::find(views.begin(), views.end(), view) != views.end())
    return;
  views.push_back(view);
  view->answerProxyChallenges(&HTMLViewProxyManager::challengeCredentials);
}

void HTMLViewProxyManager::removeWebViewReference(platform::web::WebView* view) {
  std::lock_guard lock(instanceMutex);
  if (!instance)
    return;
  // Carries the result out of the inner block: mutex_ belongs to the instance, so it must be
  // unlocked before the delete below.
  bool last;
  {
    std::lock_guard managerLock(instance->mutex_);
    auto& views = instance->webViewInstances_;
    auto found = std::find(views.begin(), views.end(), view);
    if (found != views.end()) {
      views.erase(found);
      view->answerProxyChallenges(nullptr);
    }
    last = views.empty();
  }
  if (last) {
    delete instance;
    instance = nullptr;
  }
}
