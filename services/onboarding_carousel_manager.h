#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "api/services.h"
#include "nelvoutils/http_connector.h"

// The onboarding carousel of an in-app installer; made by the application
// context's initialisation when the bundle is one. It asks the content service
// for the carousel once per run, on its connector's worker thread, turns the
// reply into the page text of `loadOnboarding` ({"error":"false","data":reply}
// or, when the reply cannot be had or is no JSON, {"error":"true","data":{}})
// and hands that to the page once the page asks, or at once when the page
// asked first and is showing the spinner.
//
// States: 0 idle, 1 request running, 2 failed, 3 content received, 4 handed to
// the page (final). The page asks on the main thread, the survey may ask from
// its worker thread, the workflow starts the request and the completion runs
// on the connector's worker: state, page waiting and page text change under one
// lock, the page messages are sent after it is released, and a second lock
// keeps the decision and its message together, so the spinner never follows
// the content and the content is handed over exactly once.
//
// The page's carousel reports become analytics events through the static
// senders, which need no manager (runs without one report them too).
class OnboardingCarouselManager : public IOnboardingCarouselManager {
 public:
  OnboardingCarouselManager();
  // Stops a request in flight and waits for its completion.
  ~OnboardingCarouselManager() override;

  void showOnboarding() override;
  void sendRenderEvent(const std::string& data) override;
  void sendActionEvent(const std::string& data) override;
  void startOnboardingWorkflow() override;
  // Cancels a request in flight (its answer is no longer wanted) and waits
  // until its completion has returned; nothing reaches the page or the events
  // afterwards. For the teardown, before the view mediator goes.
  void stop() override;

  // Builds and starts the request.
  void fetchOnboardingData();
  // The connector's completion; `manager` is the manager.
  static void onOnboardingResponse(int32_t result, std::map<std::string, std::string>& headers,
                                   std::string& body, void* manager);

  // The page's "onboardingRendered" and "onboardingAction" data as events.
  static void SendRenderEvent(const std::string& data);
  static void SendActionEvent(const std::string& data);

  int32_t getState();

 private:
  // Sets the state (logged); under `lock_`.
  void setStateLocked(int32_t state);
  // After a reply or a failed start: keeps the page text and sets `state`,
  // then hands the text to a waiting page (state 4). Without `passThrough` a
  // waiting page goes to 4 directly.
  void finish(int32_t state, const std::string& pageText, bool passThrough);
  // A request's end: its completion has returned, or it did not start.
  void requestEnded();

  std::mutex sendOrder_;  // held from a decision until its page message is sent
  std::mutex lock_;
  std::condition_variable ended_;
  bool pageWaiting_ = false;
  std::string pageText_;
  int64_t requestStart_ = 0;
  int32_t state_ = 0;
  int32_t pending_ = 0;  // requests started whose completion has not returned
  bool stopping_ = false;
  HTTPRequestInfo request_;
  std::map<std::string, std::string> requestHeaders_;
  HTTPConnector connector_;
};
