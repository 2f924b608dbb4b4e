#include "services/survey_manager.h"

#include "installer_log/installer_log.h"
#include "nelvoutils/log_levels.h"

namespace {
void NotAvailable(const char* operation) {
  InstallerLog(nelvo::kLogWarn, "SurveyManager", "%s: not available", operation);
}
}  // namespace

SurveyManager::~SurveyManager() = default;

void SurveyManager::submitSurveyAnswers() {
  NotAvailable("submitSurveyAnswers");
}

void SurveyManager::sendSummaryRenderEvent(const std::string&) {
  NotAvailable("sendSummaryRenderEvent");
}

void SurveyManager::sendAnswerClickEvent(const std::string&) {
  NotAvailable("sendAnswerClickEvent");
}

void SurveyManager::setSurveyState(int32_t) {
  NotAvailable("setSurveyState");
}

void SurveyManager::startSurveyWorkflow() {
  NotAvailable("startSurveyWorkflow");
}
