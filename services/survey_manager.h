#pragma once

#include "core/api/services.h"

// The survey of the content service, shown beside the installation; owned by the application
// context. The core calls none of its operations yet; the services subsystem fills it in.
class SurveyManager : public ISurveyManager {
 public:
  SurveyManager() = default;
  ~SurveyManager() override;
};
