#pragma once

#include <memory>
#include <string>

#include "platform/web_view/web_view.h"
#include "ui/html_view_init_data.h"
#include "ui/web_view_delegate.h"

// The plain handle of one embedded web view, for the windowed mediator and the
// sign-in views. Callable from any thread: the work runs on the main thread,
// and every operation but sendMessageToView waits for it (a caller on the
// main thread runs it at once). Every operation does nothing and answers false
// before create().
class WebViewWrapper {
 public:
  explicit WebViewWrapper(
      platform::web::WebViewFactory& factory = platform::web::DefaultWebViewFactory());
  // Takes the view out of the proxy manager and destroys it.
  ~WebViewWrapper();
  WebViewWrapper(const WebViewWrapper&) = delete;
  WebViewWrapper& operator=(const WebViewWrapper&) = delete;

  // Makes the view (an earlier one is destroyed first) and loads `initUrl`
  // when there is one: false when the view cannot be made or that URL is not
  // valid.
  bool create(const HtmlViewInitData& initData);
  bool setUrl(const std::string& url);
  // Queues the page call and returns at once.
  bool sendMessageToView(const std::string& message, const std::string& data);
  bool show();
  bool hide();
  // The rectangle (x, y, width, height), y measured from the top of the parent.
  bool resize(int width, int height, int x, int y);
  bool setAuthProxy(const std::string& userName, const std::string& password);

  // The delegate (its test hook executeScript), null before create().
  WebViewDelegate* delegate() { return delegate_.get(); }

 private:
  // Runs `work` with the delegate on the main thread; false without a delegate
  // or when the main thread no longer runs.
  bool onMainThread(const std::function<bool(WebViewDelegate&)>& work);
  void destroy();

  platform::web::WebViewFactory& factory_;
  std::unique_ptr<WebViewDelegate> delegate_;
};
