/*
 * Passes calls on to one delegate that is made, used and released on the main thread, while the
 * caller blocks until the work is done; sendMessageToView alone skips that wait. create() must
 * come first, since a null delegate_ makes the other operations answer false. A delegate is stored
 * only once its view exists.
 */
#include "ui/web_view_wrapper.h"

#include "platform/web_view/main_thread.h"

using platform::web::MainThread;

WebViewWrapper::WebViewWrapper(platform::web::WebViewFactory& factory) : factory_(factory) {}

WebViewWrapper::~WebViewWrapper() {
  destroy();
}

void WebViewWrapper::destroy() {
  if (!delegate_)
    return;
  // The toolkit's objects go on the main thread; once its loop has ended
  // nothing runs there any more, and the caller is the only user left.
  auto release = [this] { delegate_.reset(); };
  if (!MainThread::RunAndWait(release))
    release();
}

bool WebViewWrapper::onMainThread(const std::function<bool(WebViewDelegate&)>& work) {
  if (!delegate_)
    return false;
  bool result = false;
  // A false from RunAndWait overrides the result. Capturing locals by reference relies on the
  // wait.
  return MainThread::RunAndWait([&] { result = work(*delegate_); }) && result;
}

bool WebViewWrapper::create(const HtmlViewInitData& initData) {
  destroy();
  bool made = false;
  MainThread::RunAndWait([&] {
    auto delegate = std::make_unique<WebViewDelegate>(factory_);
    // On failure the local delegate is destroyed here, still on the main thread, and delegate_
    // stays null.
    made = delegate->createWebView(initData);
    if (made)
      delegate_ = std::move(delegate);
  });
  if (!made)
    return false;
  // If the URL is refused, create() answers false but the view remains.
  return initData.initUrl.empty() || setUrl(initData.initUrl);
}

bool WebViewWrapper::setUrl(const std::string& url) {
  return onMainThread([&](WebViewDelegate& delegate) { return delegate.setUrl(url); });
}

bool WebViewWrapper::sendMessageToView(const std::string& message, const std::string& data) {
  return delegate_ && delegate_->sendMessageToView(message, data);
}

bool WebViewWrapper::show() {
  return onMainThread([](WebViewDelegate& delegate) {
    delegate.showView();
    return true;
  });
}

bool WebViewWrapper::hide() {
  return onMainThread([](WebViewDelegate& delegate) {
    delegate.hideView();
    return true;
  });
}

bool WebViewWrapper::resize(int width, int height, int x, int y) {
  return onMainThread([&](WebViewDelegate& delegate) {
    // The rectangle takes the position first, unlike the parameters.
    delegate.ResizeView({x, y, width, height});
    return true;
  });
}

bool WebViewWrapper::setAuthProxy(const std::string& userName, const std::string& password) {
  return onMainThread([&](WebViewDelegate& delegate) {
    delegate.setAuthProxy(userName, password);
    return true;
  });
}
