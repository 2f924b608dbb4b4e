#include "services/survey_manager.h"

SurveyManager::~SurveyManager() = default;
