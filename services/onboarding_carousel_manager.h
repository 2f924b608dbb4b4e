#pragma once

#include "core/api/services.h"

// The onboarding carousel of an in-app installer; made by the application context's initialisation
// when the bundle is one. The core calls none of its operations yet; the services subsystem fills
// it in.
class OnboardingCarouselManager : public IOnboardingCarouselManager {
 public:
  OnboardingCarouselManager() = default;
  ~OnboardingCarouselManager() override;
};
