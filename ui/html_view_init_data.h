#pragma once

#include <string>

#include "platform/web_view/web_view.h"

// The page-to-native message: message name, data text, the creator's context.
using HtmlViewMessageCallback = void (*)(const std::string& message, const std::string& data,
                                         void* context);
// A frame finished loading `url`.
using HtmlViewLoadCompleteCallback = void (*)(const std::string& url, void* context);
// The page itself (or its response) failed. Error type 1: the host could not
// be reached (-1004); 2: anything else. The code is the URL error code, or the
// HTTP status of an error response.
using HtmlViewLoadErrorCallback = void (*)(int errorType, const std::string& url, int code,
                                           void* context);
// A resource other than the page failed, or a load was cancelled.
using HtmlViewLoadWarningCallback = void (*)(int errorType, const std::string& pageUrl,
                                             const std::string& failingUrl, int code,
                                             void* context);

// What one embedded web view is made with. The creator fills a default record
// and changes what it needs; the view keeps its own copy.
struct HtmlViewInitData {
  // The container the view fills; its size is the view's size.
  platform::web::ParentView* parentViewPtr = nullptr;
  // Loaded right after creation when not empty.
  std::string initUrl{};
  bool showOnInit = true;
  // Every view is private: they share one context that writes nothing to disk.
  bool enablePrivateBrowsing = true;
  // The view's restrictions on context menus and drops apply.
  bool enableUIDelegate = true;
  // Handed back as the last argument of every callback.
  void* callbackContext = nullptr;
  HtmlViewMessageCallback messageCallbackFnPtr = nullptr;
  HtmlViewLoadCompleteCallback loadCompleteCallbackFnPtr = nullptr;
  HtmlViewLoadErrorCallback loadErrorCallbackFnPtr = nullptr;
  HtmlViewLoadWarningCallback loadWarningCallbackFnPtr = nullptr;
  // The script object the page sees on its window, the method the page calls
  // on it to send, and the page function called to deliver a native message.
  std::string jsObjectName = "JSObject";
  std::string messageFromHtmlFnName = "messageFromHtml";
  std::string messageFromNativeFnName = "messageFromNative";
  // Handed to the proxy manager at creation.
  std::string proxyUserName{};
  std::string proxyPassword{};
  // The Origin header of requests the local page makes.
  std::string originForFileSystem{};
  // The view keeps to the bundle's own pages (the main view's page speaks for the installer).
  bool localPagesOnly = false;
  // Texts of a server-authentication prompt; they travel with the view.
  std::string headerForServerAuthDialog = "Connecting to {0}";
  std::string titleForServerAuthDialog = "Talvo Installer";
};
