#pragma once

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "nelvoutils/native_library.h"
#include "platform/web_view/web_view.h"
#include "ui/dock_tile_progress.h"
#include "ui/view_mediator_base.h"
#include "ui/web_view_wrapper.h"

// The view mediator of a windowed run. It owns the three web views (the
// installer's page, the sign-in view and the type-3 window's view), the page
// texts' translations, the dock progress bar and the optional tester library;
// it sends the workflow's page messages to the main view and turns the page's
// messages into workflow actions. The window itself is the run's
// `ViewMediatorUIMac` (`ViewMediatorUIMac::current()`), which the application
// delegate builds; a mediator without one shows nothing.
//
// Page messages and load reports arrive on the main thread; sendMessageToView
// may be called from any thread and never waits for the page (the window
// operations it triggers do wait for the main thread).
class ViewMediatorUI : public ViewMediatorBase {
 public:
  // The tester library's entry points.
  using InitializeTesterFn = void (*)(int argc, char** argv);
  using RegisterHTMLViewFn = void (*)(const char* name, void* view);
  using FinalizeTesterFn = void (*)();

  // Looks for the tester library "HTMLViewTester.dylib" in the machine-wide
  // maker folder (only root can write there) and, when it loads, hands it the
  // process's arguments. `webViews` makes the views; `screenScaleFactor`
  // answers the main screen's scale (getScreenScaleFactor by default).
  ViewMediatorUI(int argc, char** argv,
                 platform::web::WebViewFactory& webViews = platform::web::DefaultWebViewFactory(),
                 std::function<float()> screenScaleFactor = {});
  // Finalises and unloads the tester library, then destroys the views.
  ~ViewMediatorUI() override;

  // The run's windowed mediator: the context's, when it is of this kind.
  static ViewMediatorUI* current();

  void sendMessageToView(const std::string& name, const std::string& data) override;
  void processMessageFromView(const std::string& name, const std::string& data) override;
  void quitApplication() override;
  std::string getLocalizedString(const std::string& key) override;
  std::string getLocalizedUrl(const std::string& key) override;
  void showWindow(const std::string& title) override;
  void hideWindow() override;
  // To all three views (one not made yet ignores them).
  void setProxyCredentials(const std::string& userName, const std::string& password) override;

  // The translation file for `locale` (see ViewMediatorUIMac::loadTranslations).
  void loadTranslations(std::string& locale);
  // Makes the main view in `parent` loading `mainUrl`, and the sign-in view
  // there, hidden; registers both with the tester library. On the main
  // thread, once.
  void createWebViews(platform::web::ParentView* parent, const std::string& mainUrl);
  // "initialize" (first load) or "reinitialize" with the initial UI data, the
  // spinner, the workflow's start (first load, once per run), then the window
  // in front with its title. On the main thread.
  void initializeView(bool firstLoad);
  // The initial UI data as compact JSON; `title` receives the window title.
  std::string getInitialUIData(std::string& title);
  // The main view fills the window; the sign-in view and the type-3 window
  // go. On the main thread.
  void switchToMainView();
  // The page's strip (40 points) above the sign-in view. On the main thread.
  void switchToQisView();
  // The toast's analytics from the page's JSON (nothing when it is not JSON).
  void sendToastAnalytics(const std::string& data);

  // Sign-in. Starts the sign-in: the browser sign-on's pages when the user
  // chose the browser (the external one in the browser, the internal one in
  // the sign-in view), else the identity service's sign-in page in the
  // sign-in view, still behind the main page. On the workflow thread (or the
  // main thread when a social sign-in ends without a page).
  void startSignIn() override;
  // What a URL the sign-in view finished loading (or failed on, with
  // `fromError`) means: the type-3 window, the social sign-in's steps, the
  // device token, a code to exchange or an error; any other page of the flow
  // shows the sign-in view. True when it was handled or was an ordinary page;
  // false for an address of the intercept origin it does not identify and for
  // an ordinary one reported from an error. On the main thread.
  bool handleLoadComplete(const std::string& url, bool fromError);
  // The type-3 window's view reports `url`: a page outside the intercept
  // origin shows the window, the origin's address carries the device token.
  void handleQisType3LoadComplete(const std::string& url);
  // Makes the type-3 window's view loading `url`; the window itself shows with
  // the first page outside the intercept origin.
  void showQisType3Window(const std::string& url, const std::string& title);

  // Progress. A part's report (type 0 desktop client, 1 desktop service
  // start, 2 asynchronous products, 3 product, 4 product extraction, with its
  // percent) becomes the page's "updateProgress": the overall percentage by
  // the parts' shares with its texts, and the minutes left, which never grow.
  // The dock shows the percentage and the progress record (which the other
  // process mirrors) keeps it. Any thread.
  void updateProgress(int32_t type, int32_t value);
  // The overall percentage of a report, filling `object` with its texts and
  // flags; from 90 on, the install-complete toast (once, when the survey is
  // ready and the installation not yet over). Single precision throughout.
  float computeProgress(int32_t type, int32_t value, Json::Value& object);
  // The progress clock in seconds (the timing object's by default).
  void setProgressClockForTesting(std::function<int64_t()> clock) {
    progressClock_ = std::move(clock);
  }

  // 0 main page, 1 sign-in view, 2 type-3 window.
  int32_t currentView() const { return currentView_.load(); }
  // Seconds the user spent in error, proxy, compatibility and quit dialogs.
  int32_t dialogTotalSeconds() const { return dialogTotal_.load(); }
  DockTileProgress& dockProgress() { return dockProgress_; }
  WebViewWrapper& mainView() { return mainView_; }
  WebViewWrapper& signInView() { return signInView_; }
  WebViewWrapper& type3View() { return type3View_; }

  // The height of the page's strip above the sign-in view.
  static constexpr int kTopStripHeight = 40;

 private:
  static void OnMainViewMessage(const std::string& message, const std::string& data, void* context);
  static void OnMainViewLoadError(int errorType, const std::string& url, int code, void* context);
  static void OnMainViewLoadWarning(int errorType, const std::string& pageUrl,
                                    const std::string& failingUrl, int code, void* context);
  static void OnQisLoadComplete(const std::string& url, void* context);
  static void OnQisLoadError(int errorType, const std::string& url, int code, void* context);
  // The sign-in view's page failed to load (type 1: cannot connect, 2: any
  // other failure): the view takes its error state and the workflow the
  // failure's road.
  void signInPageLoadFailed(int errorType, const std::string& url, int code);
  static void OnQisLoadWarning(int errorType, const std::string& pageUrl,
                               const std::string& failingUrl, int code, void* context);
  static void OnType3LoadComplete(const std::string& url, void* context);
  static void OnType3LoadError(int errorType, const std::string& url, int code, void* context);
  static void OnType3LoadWarning(int errorType, const std::string& pageUrl,
                                 const std::string& failingUrl, int code, void* context);
  // The main view in front, showing the spinner.
  void showMainViewWithSpinner();
  // handleLoadComplete's roads for a social sign-in's start, a code to
  // exchange for the device token, an error the identity service redirected
  // with, and an address of the intercept origin it does not know.
  void socialSignInStarts(const std::string& url);
  void signInCodeArrived(const std::string& url);
  void signInErrorArrived(const std::string& url);
  void unidentifiedRedirectArrived(const std::string& url);
  void loadTester(int argc, char** argv);
  // The progress messages (the parts' reports and shares), which never reach
  // the page as such; false for any other message.
  bool takeProgressMessage(const std::string& name, const std::string& data);
  static int64_t DefaultProgressClock();
  // Parses the translation text into the translations.
  void parseTranslations();
  void startDialogClock();
  void stopDialogClock();

  std::atomic<int32_t> currentView_{0};
  // A load error of the view was handled: its later reports are ignored
  // until sign-in starts again (the type-3 window is made again).
  std::atomic<bool> qisViewError_{false};
  std::atomic<bool> type3ViewError_{false};
  WebViewWrapper mainView_;
  WebViewWrapper signInView_;
  WebViewWrapper type3View_;
  DockTileProgress dockProgress_{100};
  mutable std::mutex translationsMutex_;
  std::string translationText_;
  Json::Value translations_;
  NativeLibrary testerLibrary_;
  // Nominal milliseconds on platform::Timing's clock; -1 while no dialog is
  // up.
  std::atomic<int64_t> dialogStartMs_{-1};
  std::atomic<int32_t> dialogTotal_{0};
  RegisterHTMLViewFn registerHTMLView_ = nullptr;
  std::function<float()> screenScaleFactor_;
  std::atomic<bool> workflowStarted_{false};

  // The progress state, under its lock: the parts' shares of the bar in
  // percent, when the first report came (seconds on the progress clock), the
  // smallest estimates sent, and whether the toast went.
  std::mutex progressMutex_;
  std::function<int64_t()> progressClock_ = &ViewMediatorUI::DefaultProgressClock;
  int32_t weightTvd_ = 50;
  int32_t weightAsync_ = 50;
  int32_t weightProduct_ = 0;
  bool progressStarted_ = false;
  int64_t progressStart_ = 0;
  int32_t minutesLeftLow_ = 10000;
  int32_t minutesLeftHigh_ = 10002;
  bool toastShown_ = false;
};

// The main screen's scale factor (1 without a display).
float getScreenScaleFactor();
