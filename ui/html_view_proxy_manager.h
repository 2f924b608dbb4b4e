#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/web_view/web_view.h"

// Holds the proxy credentials for every web view of the process and the list
// of live views: one instance at a time, made when the first view registers
// and gone (credentials with it) when the last one leaves.
class HTMLViewProxyManager {
 public:
  // The instance, made on first use.
  static HTMLViewProxyManager* getHTMLViewProxyManagerInstance();

  // Replaces both texts together (the spelling is the callers').
  void setProxyCrdentials(const std::string& userName, const std::string& password);
  std::string getProxyUsername() const;
  std::string getProxyPassword() const;
  std::vector<platform::web::WebView*> getWebViewInstances() const;

  // Adds a view once (making the instance first).
  static void addWebViewReference(platform::web::WebView* view);
  // Removes a view; the last one's removal destroys the instance. Nothing
  // happens without an instance.
  static void removeWebViewReference(platform::web::WebView* view);

 private:
  HTMLViewProxyManager() = default;

  mutable std::mutex mutex_;
  std::string authProxyUserName_;
  std::string authProxyPassword_;
  std::vector<platform::web::WebView*> webViewInstances_;
};
