/*
 * Connects one web view to its creator in both directions: creator calls go to the view, and the
 * view's events come back as callbacks or log lines. createWebView comes first; it keeps a copy of
 * the init data, which the later calls and events read, and gives the factory this object as the
 * receiver of events. Queued messages and script calls reach the delegate on the main thread
 * through a weak reference to self_, so work that runs after its destruction finds nothing to
 * call.
 */
#include "ui/web_view_delegate.h"

#include <sys/stat.h>

#include <utility>

#include "installer_log/installer_log.h"
#include "nelvoutils/known_folders.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/nelvo_log.h"
#include "nelvoutils/os_utils.h"
#include "platform/web_view/main_thread.h"
#include "ui/html_view_proxy_manager.h"

namespace {

// The URL error of a host that cannot be reached, and the cancelled load.
constexpr int kCannotConnectToHost = -1004;
constexpr int kCancelled = -999;
// The folder holding the marker that switches the page inspector on.
constexpr NelvoUtils::KnownFolderId kDebugMarkerFolder = 21;

// 0 means the method is not a log call, and scriptObjectCalled then drops it. Names are matched
// exactly.
int PageLogLevel(const std::string& method) {
  if (method == "logError")
    return nelvo::kLogError;
  if (method == "logWarn")
    return nelvo::kLogWarn;
  if (method == "logInfo")
    return nelvo::kLogInfo;
  if (method == "logDebug")
    return nelvo::kLogDebug;
  if (method == "logTrace")
    return nelvo::kLogTrace;
  return 0;
}

// Only the marker's existence counts, so an empty file is enough. An unknown folder or a failed
// stat means no debug mode.
bool DebugMarkerExists() {
  std::string folder;
  if (!NelvoUtils::GetKnownFolderPath(kDebugMarkerFolder, folder))
    return false;
  struct stat facts;
  return stat((folder + "/webview.debug").c_str(), &facts) == 0;
}

}  // namespace

// self_ holds this object's address and is copied only as a weak pointer, which expires with the
// delegate. The factory is kept by reference and must outlive the delegate.
WebViewDelegate::WebViewDelegate(platform::web::WebViewFactory& factory)
    : factory_(factory), self_(std::make_shared<WebViewDelegate*>(this)) {}

WebViewDelegate::~WebViewDelegate() {
  deleteWebView();
}

bool WebViewDelegate::createWebView(const HtmlViewInitData& initData) {
  isDebugMode_ = DebugMarkerExists();
  initData_ = initData;
  platform::web::WebViewSettings settings;
  settings.scriptObjectName = initData_.jsObjectName;
  settings.visible = initData_.showOnInit;
  settings.developerExtras = isDebugMode_;
  // The marker brings the menu back but not drops: with enableUIDelegate set and the marker
  // present, the menu is on and acceptsDrops stays false.
  settings.standardContextMenu = isDebugMode_ || !initData_.enableUIDelegate;
  settings.acceptsDrops = !initData_.enableUIDelegate;
  settings.originForLocalPages = initData_.originForFileSystem;
  settings.localPagesOnly = initData_.localPagesOnly;
  webView_ = factory_.create(initData_.parentViewPtr, settings, *this);
  if (!webView_) {
    InstallerLog(nelvo::kLogError, "WebViewDelegate", "The web view could not be made");
    return false;
  }
  // Must follow the assignment of webView_, because setAuthProxy registers only a view that
  // exists.
  setAuthProxy(initData_.proxyUserName, initData_.proxyPassword);
  return true;
}

void WebViewDelegate::deleteWebView() {
  if (!webView_)
    return;
  // The manager is given a raw pointer, so it has to forget the view before reset destroys it.
  HTMLViewProxyManager::removeWebViewReference(webView_.get());
  webView_.reset();
}

bool WebViewDelegate::setUrl(const std::string& url) {
  return webView_ && webView_->load(url);
}

bool WebViewDelegate::sendMessageToView(const std::string& message, const std::string& data) {
  std::weak_ptr<WebViewDelegate*> self = self_;
  // The texts are captured by value because the caller's strings may be gone when this runs.
  // Passing a vector picks the overload that calls the page; two strings would only queue the
  // message again. The true returned below means queued, not delivered.
  platform::web::MainThread::Post([self, message, data] {
    if (auto alive = self.lock())
      (*alive)->sendMessageToView(std::vector<std::string>{message, data});
  });
  return true;
}

void WebViewDelegate::sendMessageToView(const std::vector<std::string>& arguments) {
  if (!webView_ || arguments.size() < 2)
    return;
  webView_->callPageFunction(initData_.messageFromNativeFnName, arguments[0], arguments[1]);
}

std::optional<std::string> WebViewDelegate::executeScript(const std::string& script, int index) {
  // Shared by this function and the page's callback, so it stays valid whichever of them finishes
  // last.
  auto result = std::make_shared<std::optional<std::string>>();
  std::weak_ptr<WebViewDelegate*> self = self_;
  bool answered = platform::web::MainThread::RunAsyncAndWait([self, script, index,
                                                              result](std::function<void()> done) {
    auto alive = self.lock();
    if (!alive || !(*alive)->webView_) {
      // The waiting caller is released through done, so the path without a view has to call it
      // too; the result then stays empty.
      done();
      return;
    }
    (*alive)->webView_->evaluate(script, index, [result, done](std::optional<std::string> value) {
      *result = std::move(value);
      // Comes after the result is stored, since the waiter reads it as soon as it is released.
      done();
    });
  });
  return answered ? *result : std::nullopt;
}

void WebViewDelegate::showView() {
  if (webView_)
    webView_->setVisible(true);
}

void WebViewDelegate::hideView() {
  if (webView_)
    webView_->setVisible(false);
}

void WebViewDelegate::ResizeView(const platform::web::Rect& frame) {
  if (webView_)
    webView_->setFrame(frame);
}

void WebViewDelegate::setAuthProxy(const std::string& userName, const std::string& password) {
  // The manager gets the pair even when there is no view yet; only the registration depends on
  // one.
  HTMLViewProxyManager::getHTMLViewProxyManagerInstance()->setProxyCrdentials(userName, password);
  if (webView_)
    HTMLViewProxyManager::addWebViewReference(webView_.get());
}

// Works on UTF-8 bytes and puts one blank for each break character, so "\r\n" gives two blanks.
// The result is never longer than the input.
std::string WebViewDelegate::LogText(const std::string& text) {
  std::string line;
  line.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed, and then a byte such as 0xc2 would not equal the constants below.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      line += ' ';
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x85) {
      line += ' ';  // U+0085, next line
      i += 1;
    } else if (c == 0xe2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) & 0xfe) == 0xa8) {
      // The mask drops the lowest bit, so 0xa8 and 0xa9 both match. With the loop's own step, i +=
      // 2 passes all three bytes. A sequence cut off at the end of the text fails the length test
      // and is copied as it is.
      line += ' ';  // U+2028 and U+2029, line and paragraph separators
      i += 2;
    } else {
      line += static_cast<char>(c);
    }
  }
  return line;
}

void WebViewDelegate::scriptObjectCalled(const std::string& method,
                                         const std::vector<std::string>& arguments) {
  // Tested before the log names, so a message function that shares a log method's name goes to the
  // callback. A call with fewer than two texts is dropped.
  if (method == initData_.messageFromHtmlFnName) {
    if (initData_.messageCallbackFnPtr && arguments.size() >= 2)
      initData_.messageCallbackFnPtr(arguments[0], arguments[1], initData_.callbackContext);
    return;
  }
  int level = PageLogLevel(method);
  if (level == 0 || arguments.empty())
    return;
  // The page's text is an argument to "%s", never the format, so percent signs in it are logged as
  // they stand.
  if (NelvoLogCallback hook = GetLogCallback())
    hook(level, "JS", "", "", "", "%s", LogText(arguments[0]).c_str());
}

void WebViewDelegate::frameLoaded(const std::string& url) {
  if (initData_.loadCompleteCallbackFnPtr)
    initData_.loadCompleteCallbackFnPtr(url, initData_.callbackContext);
}

void WebViewDelegate::loadFailed(const std::string& pageUrl, const std::string& failingUrl,
                                 int code) {
  int type = code == kCannotConnectToHost ? 1 : 2;
  // A part of the page that fails is a warning, the page itself an error, except that a cancelled
  // page load is also a warning. With no page address the failure is an error; with no failing
  // address nothing is reported. The callback is tested inside the branch so that a missing
  // warning callback does not turn the report into an error.
  if (!pageUrl.empty() && !failingUrl.empty() && (pageUrl != failingUrl || code == kCancelled)) {
    if (initData_.loadWarningCallbackFnPtr)
      initData_.loadWarningCallbackFnPtr(type, pageUrl, failingUrl, code,
                                         initData_.callbackContext);
  } else if (!failingUrl.empty() && initData_.loadErrorCallbackFnPtr) {
    initData_.loadErrorCallbackFnPtr(type, failingUrl, code, initData_.callbackContext);
  }
}

void WebViewDelegate::errorResponse(const std::string& pageUrl, const std::string& responseUrl,
                                    int status) {
  // 401 is the lowest status reported; 400 passes silently.
  if (status < 401)
    return;
  if (!pageUrl.empty() && !responseUrl.empty() && pageUrl != responseUrl) {
    if (initData_.loadWarningCallbackFnPtr)
      initData_.loadWarningCallbackFnPtr(2, pageUrl, responseUrl, status,
                                         initData_.callbackContext);
  } else if (!responseUrl.empty() && initData_.loadErrorCallbackFnPtr) {
    initData_.loadErrorCallbackFnPtr(2, responseUrl, status, initData_.callbackContext);
  }
}

void WebViewDelegate::newWindowRequested(const std::string& url) {
  // Only web addresses go to the browser; nothing else is opened from a page.
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
    InstallerLog(nelvo::kLogWarn, "WebViewDelegate", "New window for a non-web address ignored");
    return;
  }
  OpenURLInDefaultBrowser(url, false);
}
