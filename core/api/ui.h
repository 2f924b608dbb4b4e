#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The seams of the user interface (ui/): the view mediator the workflow and
// the neighbours send screens, dialogs and page messages through, the window
// operations, and the messaging client's settings. Each real class derives
// from its seam; until an operation is built its body logs "not available".

// The one view mediator of a process (`ViewMediatorBase`: `ViewMediatorUI`
// with a window, `ViewMediatorSilent` without). Messages to the page may be
// sent from any thread.
class IViewMediator {
 public:
  IViewMediator() = default;
  virtual ~IViewMediator() = default;
  IViewMediator(const IViewMediator&) = delete;
  IViewMediator& operator=(const IViewMediator&) = delete;

  // The page message `name` with its data text (the silent mediator forwards
  // it to the other process).
  virtual void sendMessageToView(const std::string& name, const std::string& data) = 0;
  // Handles a page message (one from the other process's page included).
  virtual void processMessageFromView(const std::string& name, const std::string& data) = 0;
  // The page translation of a message key for the run's locale.
  virtual std::string getLocalizedString(const std::string& key) = 0;

  // 3 quitting, 2 resume, 1 reconnect, anything else the spinner.
  virtual void showStatusScreen(int32_t type) = 0;
  virtual void setProxyCredentials(const std::string& userName, const std::string& password) = 0;
  virtual void startSignIn() = 0;
  virtual void updateTVDProgress(int32_t percent) = 0;
  virtual void showProxyAlert() = 0;
  virtual void showQuitConfirmation() = 0;
  virtual void showLCTQuitConfirm() = 0;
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

  // Page senders, each sending the page message of its own name.
  virtual void updateProductProgress(int32_t percent) = 0;
  virtual void updateAsyncProgress(int32_t percent) = 0;
  virtual void updateProductExtractProgress() = 0;
  virtual void showLCTProgress() = 0;
  virtual void showLCTComplete() = 0;
  virtual void loadOnboarding(const std::string& data) = 0;
  virtual void loadSurvey(const std::string& data) = 0;
  virtual void showOnboardingSpinner() = 0;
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
};
