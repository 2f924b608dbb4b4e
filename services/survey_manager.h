#pragma once

#include <cstdint>
#include <string>

#include "core/api/services.h"

// The survey of the content service, shown beside the installation; owned by the application
// context. Until the services subsystem fills it in, its operations report that they are not
// available.
class SurveyManager : public ISurveyManager {
 public:
  SurveyManager() = default;
  ~SurveyManager() override;

  void submitSurveyAnswers() override;
  void sendSummaryRenderEvent(const std::string& data) override;
  void sendAnswerClickEvent(const std::string& data) override;
  void setSurveyState(int32_t state) override;
  void startSurveyWorkflow() override;
  // No questionnaire arrives yet: always true.
  bool isSurveyUnavailable() override { return true; }
};
