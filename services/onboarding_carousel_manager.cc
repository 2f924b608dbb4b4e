#include "services/onboarding_carousel_manager.h"

OnboardingCarouselManager::~OnboardingCarouselManager() = default;
