#pragma once

// The survey of the content service, shown beside the installation; owned by the application
// context. The core calls none of its operations yet; the services subsystem fills it in.
class SurveyManager {
 public:
  SurveyManager() = default;
  virtual ~SurveyManager();
  SurveyManager(const SurveyManager&) = delete;
  SurveyManager& operator=(const SurveyManager&) = delete;
};
