#pragma once

#include <string>

#include "core/api/services.h"

// The onboarding carousel of an in-app installer; made by the application context's initialisation
// when the bundle is one. Until the services subsystem fills it in, its operations report that
// they are not available.
class OnboardingCarouselManager : public IOnboardingCarouselManager {
 public:
  OnboardingCarouselManager() = default;
  ~OnboardingCarouselManager() override;

  void showOnboarding() override;
  void sendRenderEvent(const std::string& data) override;
  void sendActionEvent(const std::string& data) override;
  void startOnboardingWorkflow() override;
};
