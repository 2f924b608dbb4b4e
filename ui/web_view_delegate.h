#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/web_view/web_view.h"
#include "ui/html_view_init_data.h"

// Owns one web view and stands between it and its creator: loads pages, carries
// the page's script-object calls to the creator's callbacks and the page's log
// calls to the installer log, calls the page's message function, and reports
// loads and load failures. Every operation runs on the main thread
// (platform/web_view/main_thread.h); WebViewWrapper hands them over from other
// threads.
class WebViewDelegate : private platform::web::WebViewEvents {
 public:
  explicit WebViewDelegate(
      platform::web::WebViewFactory& factory = platform::web::DefaultWebViewFactory());
  ~WebViewDelegate() override;
  WebViewDelegate(const WebViewDelegate&) = delete;
  WebViewDelegate& operator=(const WebViewDelegate&) = delete;

  // Makes the view in the init data's parent and registers it with the proxy
  // manager. False when no view can be made there.
  bool createWebView(const HtmlViewInitData& initData);
  // Removes the view from its parent and destroys it.
  void deleteWebView();
  // Starts loading `url`; false when there is no view or it is not a valid URL
  // (nothing loads then).
  bool setUrl(const std::string& url);
  // Queues the call of the page's message function with the two texts for the
  // main thread and returns at once.
  bool sendMessageToView(const std::string& message, const std::string& data);
  // Calls the page's message function with the first two texts, when the view
  // exists.
  void sendMessageToView(const std::vector<std::string>& arguments);
  // A test hook: the script's value as text, evaluated in the page (index 0) or
  // in the window of the main frame's first child frame; nothing when it threw,
  // has no value or cannot be reached. Waits for the page.
  std::optional<std::string> executeScript(const std::string& script, int index);
  void showView();
  void hideView();
  // `frame` measured from the top-left of the parent view.
  void ResizeView(const platform::web::Rect& frame);
  // Hands the credentials to the proxy manager and registers the view there.
  void setAuthProxy(const std::string& userName, const std::string& password);
  platform::web::WebView* getWebView() { return webView_.get(); }

  const HtmlViewInitData& initData() const { return initData_; }
  bool isDebugMode() const { return isDebugMode_; }

  // The page's log text as it goes into the log: line breaks become blanks, so
  // a page cannot write lines of its own.
  static std::string LogText(const std::string& text);

 private:
  void scriptObjectCalled(const std::string& method,
                          const std::vector<std::string>& arguments) override;
  void frameLoaded(const std::string& url) override;
  void loadFailed(const std::string& pageUrl, const std::string& failingUrl, int code) override;
  void errorResponse(const std::string& pageUrl, const std::string& responseUrl,
                     int status) override;
  void newWindowRequested(const std::string& url) override;

  platform::web::WebViewFactory& factory_;
  HtmlViewInitData initData_;
  std::unique_ptr<platform::web::WebView> webView_;
  bool isDebugMode_ = false;
  // Work queued for the main thread finds out through this whether the
  // delegate still lives.
  std::shared_ptr<WebViewDelegate*> self_;
};
