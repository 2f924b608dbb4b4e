#include "services/onboarding_carousel_manager.h"

#include "installer_log/installer_log.h"
#include "nelvoutils/log_levels.h"

namespace {
void NotAvailable(const char* operation) {
  InstallerLog(nelvo::kLogWarn, "OnboardingCarouselManager", "%s: not available", operation);
}
}  // namespace

OnboardingCarouselManager::~OnboardingCarouselManager() = default;

void OnboardingCarouselManager::showOnboarding() {
  NotAvailable("showOnboarding");
}

void OnboardingCarouselManager::sendRenderEvent(const std::string&) {
  NotAvailable("sendRenderEvent");
}

void OnboardingCarouselManager::sendActionEvent(const std::string&) {
  NotAvailable("sendActionEvent");
}

void OnboardingCarouselManager::startOnboardingWorkflow() {
  NotAvailable("startOnboardingWorkflow");
}
