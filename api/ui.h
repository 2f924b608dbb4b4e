#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// The seams of the user interface (ui/): the view mediator the workflow and
// the neighbours send screens, dialogs and page messages through, the window
// operations, and the messaging client's settings. Each real class derives
// from its seam.

// The one view mediator of a process (`ViewMediatorBase`: `ViewMediatorUI`
// with a window, `ViewMediatorSilent` without). The first group are the
// mediator's own operations, which each kind of mediator fills in its way;
// the senders below them build one page message each and hand it to
// `sendMessageToView`, and no mediator changes them (they are final in
// `ViewMediatorBase`). Senders may be called from any thread and never wait
// for the page.
class IViewMediator {
 public:
  IViewMediator() = default;
  virtual ~IViewMediator() = default;
  IViewMediator(const IViewMediator&) = delete;
  IViewMediator& operator=(const IViewMediator&) = delete;

  // The page message `name` with its data text: to the page in the windowed
  // parent, to the other process without a window.
  virtual void sendMessageToView(const std::string& name, const std::string& data) = 0;
  // Handles a page message (one from the other process's page included).
  virtual void processMessageFromView(const std::string& name, const std::string& data) = 0;
  virtual void quitApplication() = 0;
  // The embedded sign-in page, or the sign-on in the user's browser.
  virtual void startSignIn() = 0;
  // The page translation of a message key, and the localized URL of a key,
  // for the run's locale; empty without a window.
  virtual std::string getLocalizedString(const std::string& key) = 0;
  virtual std::string getLocalizedUrl(const std::string& key) = 0;
  virtual void showWindow(const std::string& title) = 0;
  virtual void hideWindow() = 0;
  // Hands the proxy credentials to the mediator's web views.
  virtual void setProxyCredentials(const std::string& userName, const std::string& password) = 0;

  // Screens. `showStatusScreen`: 3 quitting, 2 resume, 1 reconnect, anything
  // else the spinner.
  virtual void showStatusScreen(int32_t type) = 0;
  virtual void showWelcomeScreen(bool showElevationInfo, bool showSSOInfo) = 0;
  virtual void showWebSSOPollingScreen() = 0;
  virtual void showPELKScreen() = 0;
  virtual void showGDPRScreen(bool showPIINotice) = 0;
  virtual void updateUserProfile() = 0;
  virtual void initMessagingClient() = 0;
  virtual void showMainScreen() = 0;
  virtual void showProgressScreen() = 0;
  virtual void showLaunchingScreen() = 0;
  // `data` goes to the page as it is (the caller's JSON text).
  virtual void loadSurvey(const std::string& data) = 0;
  virtual void loadOnboarding(const std::string& data) = 0;
  virtual void showOnboardingSpinner() = 0;
  virtual void showInstallCompleteWidget(const std::string& data) = 0;

  // Dialogs.
  virtual void showProxyAlert() = 0;
  virtual void showQuitConfirmation() = 0;
  virtual void showLCTQuitConfirm() = 0;
  virtual void showLCTProgress() = 0;
  virtual void showLCTComplete() = 0;
  // The error dialog: message and title keys, button set, the display number
  // (without its letter), the message's parameter, a more-info link, whether
  // the parameter goes at the end, the fixes and an additional description.
  virtual void showErrorAlert(const std::string& messageKey, int32_t buttonSet,
                              const std::string& codeText, const std::string& parameter,
                              const std::string& titleKey, const std::string& moreInfoLink,
                              bool appendParamsAtEnd, const std::vector<std::string>& fixes,
                              const std::string& additionalDescription) = 0;
  virtual void showConfirmationAlert(const std::string& messageKey, const std::string& titleKey,
                                     const std::string& parameter, int32_t buttonSet) = 0;
  virtual void showIncompatibilityAlert(const std::string& messageKey, const std::string& titleKey,
                                        const std::string& codeText, int32_t buttonSet,
                                        const std::vector<std::string>& details) = 0;

  // Progress, each part from 0 to 100, and the parts' shares of the bar.
  virtual void updateTVDInstallWeightage(int32_t weightage) = 0;
  // `data`: the JSON text of the three shares.
  virtual void updateInstallWeightage(const std::string& data) = 0;
  virtual void updateTVDProgress(int32_t percent) = 0;
  virtual void updateProductProgress(int32_t percent) = 0;
  virtual void updateAsyncProgress(int32_t percent) = 0;
  virtual void updateTdsInitProgress() = 0;
  virtual void updateProductExtractProgress() = 0;

  // The sign-in flags, false at first; one writer at a time by the order of
  // the workflow. The embedded sign-in page went over to a social identity
  // provider:
  std::atomic<bool> socialSignIn{false};
  // The user signs in in the browser rather than in the embedded page:
  std::atomic<bool> showSSOInfo{false};
  // The welcome screen announces the administrator prompt:
  std::atomic<bool> showElevationInfo{false};
};

// The application's main window, as an opaque handle.
struct MainWindow;

// The operations on the application and its main window
// (`ViewMediatorUIMac`). Without a window they answer that there is none.
class IViewMediatorUIMac {
 public:
  IViewMediatorUIMac() = default;
  virtual ~IViewMediatorUIMac() = default;
  IViewMediatorUIMac(const IViewMediatorUIMac&) = delete;
  IViewMediatorUIMac& operator=(const IViewMediatorUIMac&) = delete;

  // Reads the page texts' translations for the locale; a locale without
  // translations becomes "en_US" in the caller's variable.
  virtual void loadTranslations(std::string& locale) = 0;
  // The windowed run's main loop; false when no window can be shown.
  virtual bool runApplication() = 0;
  // The main window; null without one.
  virtual MainWindow* getMainWindow() = 0;
  virtual void setCloseButtonEnabled(MainWindow* window, bool enabled) = 0;
  // "--dims=" and the main window's x, y, width, height and 1 or 0 for
  // zoomed, joined by ":".
  virtual std::string getWindowDimsArgument() = 0;
  virtual void bringApplicationToFront() = 0;
};

// The settings handed to the messaging client (`MessagingClientConfig`).
class IMessagingClientConfig {
 public:
  IMessagingClientConfig() = default;
  virtual ~IMessagingClientConfig() = default;
  IMessagingClientConfig(const IMessagingClientConfig&) = delete;
  IMessagingClientConfig& operator=(const IMessagingClientConfig&) = delete;

  // The compact JSON text of the settings, ending with a line feed.
  virtual std::string toString() const = 0;
};
