#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

#include "analytics_wrappers/ingest_wrapper.h"
#include "api/ui.h"

// The one view mediator of a process, between the workflow and what the user
// sees; made by the application context's initialisation and held for the
// whole run. Every screen, dialog and progress value leaves as a page message
// (a name of ui/page_messages.h and a data text) through `sendMessageToView`,
// which each kind of mediator fills in: the windowed one sends to its page,
// the silent one to the other process, so a sender called in the elevated
// child reaches the parent's page unchanged.
//
// The senders are final: each builds its data on the calling thread, may
// record the current screen or send analytics, and hands the pair to
// `sendMessageToView` without waiting for the page. They read the run through
// `IApplicationContext::getInstance()`; without a context (or without the
// neighbour a sender asks) the parts that need it are left out and the message
// still goes.
class ViewMediatorBase : public IViewMediator {
 public:
  ViewMediatorBase() = default;
  ~ViewMediatorBase() override;

  void sendMessageToView(const std::string& name, const std::string& data) override = 0;
  // The base body handles the page messages about the workflow rather than
  // the window; each mediator calls it for the messages it does not handle
  // itself. It logs every message on entry, then turns it into a UI action,
  // a state, a neighbour's call or an analytics event of the current process
  // (the elevated child's, for a message the parent forwarded). A name it
  // does not know, and JSON data that is no object, change nothing (the quit
  // answer still quits); a missing member reads as empty or false.
  // `openurl` and `openFileURL` act only outside the elevated child, for an
  // http or https URL, and for an absolute path without ".." in the console
  // user's home or the local applications folder.
  void processMessageFromView(const std::string& name, const std::string& data) override = 0;

  // The quit dialog's answer: the user's consent to a log collection, which
  // counts only while the feature service enables it. `feedback` receives the
  // page's feedback text; with consent the error code the collection carries
  // (716 for "TakingTooLong", 715 for another option, else the current
  // error's from `properties`) is stored in the workflow and in `properties`,
  // and the consent event goes with `properties`.
  bool processFeedbackMessage(const std::string& data, std::string& feedback,
                              IngestWrapper::EventParams& properties);

  // Without a window: nothing, or an empty text.
  void quitApplication() override;
  void startSignIn() override;
  std::string getLocalizedString(const std::string& key) override;
  std::string getLocalizedUrl(const std::string& key) override;
  void showWindow(const std::string& title) override;
  void hideWindow() override;
  void setProxyCredentials(const std::string& userName, const std::string& password) override;

  void showStatusScreen(int32_t type) final;
  // Sets the welcome screen and keeps both flags; JSON: both as booleans.
  void showWelcomeScreen(bool showElevationInfo, bool showSSOInfo) final;
  void showWebSSOPollingScreen() final;
  void showPELKScreen() final;
  // JSON: `showPIINotice` boolean.
  void showGDPRScreen(bool showPIINotice) final;
  // JSON: `email` text, the signed-in user's.
  void updateUserProfile() final;
  // The messaging client's settings as the data.
  void initMessagingClient() final;
  // Sets the main screen and sends its hosted and ingest load events first.
  void showMainScreen() final;
  void showProgressScreen() final;
  // Sets the launch screen first.
  void showLaunchingScreen() final;
  void loadSurvey(const std::string& data) final;
  void loadOnboarding(const std::string& data) final;
  void showOnboardingSpinner() final;
  // `showInstallComplete` with the caller's data, except in the locales
  // "zh_CN" and "zh_TW"; its render event goes in every locale.
  void showInstallCompleteWidget(const std::string& data) final;

  // Sends the proxy-mode event first (the wrapper sends it once per process).
  void showProxyAlert() final;
  // JSON: `isMessageFromNative` text "true", `showQuitConfirmationFeedback`
  // boolean true, `feedbackOptions` texts chosen by the current screen (and on
  // the welcome screen by the two flags), `lctData`; sends its render event.
  void showQuitConfirmation() final;
  void showLCTQuitConfirm() final;
  void showLCTProgress() final;
  void showLCTComplete() final;
  // The three forms of `showErrorAlert`; every member a text except
  // `buttonsData` and `lctData` (objects) and `errorFixes` (texts), which is
  // present only with at least one fix.
  void showErrorAlert(const std::string& messageKey, int32_t buttonSet, const std::string& codeText,
                      const std::string& parameter, const std::string& titleKey,
                      const std::string& moreInfoLink, bool appendParamsAtEnd,
                      const std::vector<std::string>& fixes,
                      const std::string& additionalDescription) final;
  void showConfirmationAlert(const std::string& messageKey, const std::string& titleKey,
                             const std::string& parameter, int32_t buttonSet) final;
  void showIncompatibilityAlert(const std::string& messageKey, const std::string& titleKey,
                                const std::string& codeText, int32_t buttonSet,
                                const std::vector<std::string>& details) final;

  // Decimal data, or the caller's text, or none.
  void updateTVDInstallWeightage(int32_t weightage) final;
  void updateInstallWeightage(const std::string& data) final;
  void updateTVDProgress(int32_t percent) final;
  void updateProductProgress(int32_t percent) final;
  void updateAsyncProgress(int32_t percent) final;
  void updateTdsInitProgress() final;
  void updateProductExtractProgress() final;

  // A dialog's `buttonsData`: labels, actions, analytics description and
  // action URL of the button set, each only when not empty, and
  // `showQuitConfirm` always; all texts. Set 3 takes the catalogue's
  // system-requirements URL, else the localized one.
  Json::Value buildButtonsData(int32_t buttonSet);
  // A dialog's `lctData`: `enableLct` (log collection is enabled, for that
  // error code when `useErrorCode`) and `lctConsentPrechecked`, booleans.
  Json::Value buildLctData(bool useErrorCode, const std::string& errorCode);
};
