#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/api/ui.h"

// The one view mediator of a process, through which the workflow and the
// neighbours show screens, dialogs and progress and send page messages; made
// by the application context's initialisation. Until the user-interface
// subsystem fills them in its operations report that they are not available.
class ViewMediatorBase : public IViewMediator {
 public:
  ViewMediatorBase() = default;
  ~ViewMediatorBase() override;

  void sendMessageToView(const std::string& name, const std::string& data) override;
  void processMessageFromView(const std::string& name, const std::string& data) override;
  // Not available yet: the key itself.
  std::string getLocalizedString(const std::string& key) override;
  void showStatusScreen(int32_t type) override;
  void setProxyCredentials(const std::string& userName, const std::string& password) override;
  void startSignIn() override;
  void updateTVDProgress(int32_t percent) override;
  void showProxyAlert() override;
  void showQuitConfirmation() override;
  void showLCTQuitConfirm() override;
  void showErrorAlert(const std::string& messageKey, int32_t buttonSet, const std::string& codeText,
                      const std::string& parameter, const std::string& titleKey,
                      const std::string& moreInfoLink, bool appendParamsAtEnd,
                      const std::vector<std::string>& fixes,
                      const std::string& additionalDescription) override;
  void showConfirmationAlert(const std::string& messageKey, const std::string& titleKey,
                             const std::string& parameter, int32_t buttonSet) override;
  void showIncompatibilityAlert(const std::string& messageKey, const std::string& titleKey,
                                const std::string& codeText, int32_t buttonSet,
                                const std::vector<std::string>& details) override;
  void updateProductProgress(int32_t percent) override;
  void updateAsyncProgress(int32_t percent) override;
  void updateProductExtractProgress() override;
  void showLCTProgress() override;
  void showLCTComplete() override;
  void loadOnboarding(const std::string& data) override;
  void loadSurvey(const std::string& data) override;
  void showOnboardingSpinner() override;
};
