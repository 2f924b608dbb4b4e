#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/web_view/web_view.h"

// Holds the proxy credentials for every web view of the process and the list
// of live views: one instance at a time, made when the first view registers
// and gone (credentials with it) when the last one leaves. A registered view
// answers its proxy's authentication challenges with the credentials held
// here when it is challenged (an empty pair when none are held); nothing puts
// them on a request unasked. No handler stands between a view and its
// requests: the engine makes every http and https request in its own network
// process, which lets nothing re-issue one, and asks the view for the
// proxy's credentials itself.
class HTMLViewProxyManager {
 public:
  // The instance, made on first use.
  static HTMLViewProxyManager* getHTMLViewProxyManagerInstance();

  // Replaces both texts together, so a challenge answered meanwhile never
  // pairs one user's name with another's password (the spelling is the
  // callers').
  void setProxyCrdentials(const std::string& userName, const std::string& password);
  std::string getProxyUsername() const;
  std::string getProxyPassword() const;
  std::vector<platform::web::WebView*> getWebViewInstances() const;

  // Adds a view once (making the instance first) and has it answer its proxy's
  // challenges from here.
  static void addWebViewReference(platform::web::WebView* view);
  // Removes a view, which stops answering; the last one's removal destroys the
  // instance. Nothing happens without an instance.
  static void removeWebViewReference(platform::web::WebView* view);

 private:
  HTMLViewProxyManager() = default;
  // What a view answers a proxy's challenge with.
  static platform::web::ProxyCredentials challengeCredentials();

  mutable std::mutex mutex_;
  std::string authProxyUserName_;
  std::string authProxyPassword_;
  std::vector<platform::web::WebView*> webViewInstances_;
};
