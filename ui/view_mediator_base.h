#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The one view mediator of a process, through which the workflow shows screens, dialogs and
// progress; made by the application context's initialisation. Only the senders the core calls are
// declared so far; until the user-interface subsystem fills them in they report that they are not
// available.
class ViewMediatorBase {
 public:
  ViewMediatorBase() = default;
  virtual ~ViewMediatorBase();
  ViewMediatorBase(const ViewMediatorBase&) = delete;
  ViewMediatorBase& operator=(const ViewMediatorBase&) = delete;

  // 3 quitting, 2 resume, 1 reconnect, anything else the spinner.
  virtual void showStatusScreen(int32_t type);
  virtual void setProxyCredentials(const std::string& userName, const std::string& password);
  virtual void startSignIn();
  virtual void updateTVDProgress(int32_t percent);
  virtual void showProxyAlert();
  virtual void showQuitConfirmation();
  virtual void showLCTQuitConfirm();
  // The error dialog: message and title keys, button set, the display number
  // (without its letter), the message's parameter, a more-info link, whether
  // the parameter goes at the end, the fixes and an additional description.
  virtual void showErrorAlert(const std::string& messageKey, int32_t buttonSet,
                              const std::string& codeText, const std::string& parameter,
                              const std::string& titleKey, const std::string& moreInfoLink,
                              bool appendParamsAtEnd, const std::vector<std::string>& fixes,
                              const std::string& additionalDescription);
  virtual void showConfirmationAlert(const std::string& messageKey, const std::string& titleKey,
                                     const std::string& parameter, int32_t buttonSet);
  virtual void showIncompatibilityAlert(const std::string& messageKey, const std::string& titleKey,
                                        const std::string& codeText, int32_t buttonSet,
                                        const std::vector<std::string>& details);
};
