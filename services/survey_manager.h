#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "api/services.h"
#include "nelvoutils/http_connector.h"

// The survey of the content service, shown beside the installation; owned by
// the application context. It fetches the questionnaire once per run and hands
// it to the page ({"error":"false","data":questionnaire}, or the failure text
// {"error":"true","data":{}}; in an in-app installer a failure shows the
// onboarding carousel instead), keeps the answers the page reports, posts them
// once, and turns the page's survey reports into analytics events.
//
// States: 0 idle, 1 questionnaire requested, 2 its request failed, 3 shown and
// waiting for answers (the only state in which the survey counts as
// available), 4 answered or closed (final: nothing leaves it). The main,
// workflow and two worker threads share the state and the answers, under one
// lock; page messages and events are sent outside it. The questionnaire (GET)
// and the answers (POST) use connectors of their own.
class SurveyManager : public ISurveyManager {
 public:
  SurveyManager();
  // Stops as `stop` does before any member goes.
  ~SurveyManager() override;

  void submitSurveyAnswers() override;
  void sendSummaryRenderEvent(const std::string& data) override;
  void sendAnswerClickEvent(const std::string& data) override;
  void setSurveyState(int32_t state) override;
  void startSurveyWorkflow() override;
  bool isSurveyUnavailable() override;
  // Cancels a questionnaire request in flight (nothing reaches the page
  // afterwards) and waits for an answers' post to end, within its own time
  // limit, so the answers are not dropped. For the teardown, before the view
  // mediator goes.
  void stop() override;

  void fetchSurveyData();
  static void onSurveyResponse(int32_t result, std::map<std::string, std::string>& headers,
                               std::string& body, void* manager);
  void onSurveyFetchFailed(int32_t code, const std::string& description);
  void postSurveyAnswers(const std::string& answers);
  static void onSurveyAnswersPosted(int32_t result, std::map<std::string, std::string>& headers,
                                    std::string& body, void* manager);
  // The answers parsed as JSON; false, with the reader's messages, when they
  // are not (an empty text is not).
  static bool validateSurveyAnswers(const std::string& answers, std::string& messages);

  int32_t getState();

 private:
  std::string elapsed();
  void requestEnded(int32_t& pending);

  std::mutex lock_;
  std::condition_variable ended_;
  int64_t requestStart_ = 0;
  int32_t state_ = 0;
  std::string answers_;
  int32_t pendingGet_ = 0;  // started requests whose completion has not returned
  int32_t pendingPost_ = 0;
  bool stopping_ = false;

  HTTPRequestInfo questionnaireRequest_;
  std::map<std::string, std::string> questionnaireHeaders_;
  HTTPRequestInfo answersRequest_;
  std::map<std::string, std::string> answersHeaders_;
  // Last, so that they go first: each waits for its worker.
  HTTPConnector questionnaireConnector_;
  HTTPConnector answersConnector_;
};
