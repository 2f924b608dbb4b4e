#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The host layer's embedded web views: a page in a view inside a parent view,
// a script object on the page's window whose calls come back to native code,
// native calls of page functions, and reports of loads, failures and error
// responses. The window toolkit's implementation is made by
// DefaultWebViewFactory(); tests of the code above it use the recording fake
// (platform/web_view/testing/recording_web_view.h).
//
// Every operation and every report happens on the main thread
// (platform/web_view/main_thread.h).
namespace platform::web {

// A rectangle measured from the top-left corner of the parent view.
struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
};

// A container that views are placed in; it stands for a parent view.
class ParentView {
 public:
  virtual ~ParentView() = default;
  virtual int width() const = 0;
  virtual int height() const = 0;
};

struct ProxyCredentials {
  std::string userName;
  std::string password;
};

// What a view reports, on the main thread, while it lives.
class WebViewEvents {
 public:
  virtual ~WebViewEvents() = default;

  // The page called `method` on the script object. `arguments` are the call's
  // arguments up to the first one that is not a string.
  virtual void scriptObjectCalled(const std::string& method,
                                  const std::vector<std::string>& arguments) = 0;
  // A frame (the main frame or a sub-frame) finished loading `url`.
  virtual void frameLoaded(const std::string& url) = 0;
  // A load failed: the page's own URL (the main frame's, as far as known) and
  // the URL that failed, which are the same when the page itself failed, and
  // the failure as a URL error code (url_error_codes.h).
  virtual void loadFailed(const std::string& pageUrl, const std::string& failingUrl, int code) = 0;
  // An http or https response with a status of 400 or above.
  virtual void errorResponse(const std::string& pageUrl, const std::string& responseUrl,
                             int status) = 0;
  // The page asked for a new window showing `url`; the view did not navigate.
  virtual void newWindowRequested(const std::string& url) = 0;
};

struct WebViewSettings {
  // The script object's name on the page's window.
  std::string scriptObjectName = "JSObject";
  bool visible = true;
  // The engine's standard context menu; otherwise the view shows none.
  bool standardContextMenu = false;
  // The page inspector (in the standard context menu).
  bool developerExtras = false;
  // Whether things can be dropped on the view.
  bool acceptsDrops = false;
  // The installer's web origin. A bare http or https origin has the view show
  // local pages at it (origin_rule.h): their requests carry it as their
  // Origin and servers' CORS answers are checked against it, while the view's
  // reports still name them by their local addresses. Otherwise it only goes
  // into the Origin header of a local page's requests that carry none or a
  // local one (empty: requests keep theirs).
  std::string originForLocalPages{};
  // The view shows the bundle's own pages only: a main-frame answer from
  // anywhere else is refused (the page stays) and reported as a failed load.
  // Whatever this says, the script object exists only on the bundle's pages.
  bool localPagesOnly = false;
};

class WebView {
 public:
  // Removes the view from its parent; nothing is reported after it.
  virtual ~WebView() = default;

  // Starts loading `url`; false (nothing loads) when it is not a valid URL.
  virtual bool load(const std::string& url) = 0;
  // Calls the page's global function `function` with the two texts as its
  // arguments, without waiting. Dropped when the page has no such function.
  virtual void callPageFunction(const std::string& function, const std::string& message,
                                const std::string& data) = 0;
  // Evaluates `script` in the page (frame 0) or in the window of the main
  // frame's first child frame (any other index) and hands its value as text to
  // `done`, or nothing when it threw, had no value or the frame is out of reach
  // (another origin). `done` is not called once the view is gone.
  virtual void evaluate(const std::string& script, int frameIndex,
                        std::function<void(std::optional<std::string>)> done) = 0;
  virtual void setVisible(bool visible) = 0;
  virtual bool visible() const = 0;
  virtual void setFrame(const Rect& frame) = 0;
  virtual Rect frame() const = 0;
  // While set, the view answers a proxy's authentication challenge with what
  // `credentials` gives (a repeated challenge is refused); a server's own
  // challenge is left to the engine. An empty function stops answering.
  virtual void answerProxyChallenges(std::function<ProxyCredentials()> credentials) = 0;
};

class WebViewFactory {
 public:
  virtual ~WebViewFactory() = default;
  // A view in `parent` (its whole size; it follows the parent's size changes),
  // or null. `events` must outlive the view.
  virtual std::unique_ptr<WebView> create(ParentView* parent, const WebViewSettings& settings,
                                          WebViewEvents& events) = 0;
};

// The window toolkit's views. Needs InitializeToolkit() (toolkit.h).
WebViewFactory& DefaultWebViewFactory();

}  // namespace platform::web
