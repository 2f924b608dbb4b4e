/*
 * Runs the controller against a scripted facade and checks what callers can observe: the order of
 * callbacks, stored results, run counts, queued events and log lines. The fixture resets the
 * process-wide state, Make builds a controller over the current script, and WithPage with Finished
 * plays a request that shows a page and the result that closes it. Facade calls and request bodies
 * run on other threads, so a test waits for the last run, or destroys the controller, before it
 * compares. Many tests are tables of cases that build a new controller for each row.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/timing.h"
#include "signin/controller/kvl_controller.h"
#include "signin/controller/mocked_workflow_results.h"
#include "signin/controller/testing/scripted_kvl_app_lib.h"
#include "signin/foundation/json_text.h"
#include "signin/foundation/kvl_ingest_event.h"
#include "signin/foundation/kvl_ingest_manager.h"
#include "signin/foundation/kvl_lib_context.h"
#include "signin/foundation/signin_logger.h"
#include "signin/foundation/signin_os_utils.h"
#include "signin/foundation/testing/app_config.h"
#include "signin/foundation/testing/signin_recording_log_target.h"
#include "signin/foundation/testing/workflow_result_peer.h"
#include "signin/identity/sign_in_path_status.h"
#include "signin/transport/in_memory_storage.h"

namespace talvo::kvlcontroller {
namespace {

using kvl::KvlStatusCode;
using kvl::internal::KvlIngestManager;
using kvl::internal::KvlLibContext;
using kvl::internal::OSUtils;
using kvl::internal::testing::WorkflowResultPeer;
using kvl::testing::FacadeScript;
using kvl::testing::ScriptedKvlAppLib;
namespace in = kvl::internal;

constexpr char kIntercept[] = "https://intercept.test";

// An empty user id gives an empty user text, not a JSON object with an empty userId, so it stands
// for a profile without a user.
std::shared_ptr<kvl::GetKvlProfileResult> Profile(int32_t status, const std::string& userId) {
  const std::string user = userId.empty() ? "" : "{\"userId\":\"" + userId + "\"}";
  return std::make_shared<kvl::GetKvlProfileResult>(
      "", in::GetKvlProfileResultInternal("", user, 1000, 0, 0), status,
      kvl::GetKvlStatusCodeCategory());
}

// The instance id is the page id plus "-i": "page3" gives "page3-i". Finished builds the same
// pair, and the controller finds the request by it.
std::string Page(const std::string& id) {
  return "{\"type\":\"EMBEDDED_BROWSER_AUTH_WORKFLOW\",\"id\":\"" + id + "\",\"instanceId\":\"" +
         id + "-i\",\"entryUrl\":\"https://pages.test/" + id + "\"}";
}

// The check for an object comes first because JsonCpp does not allow a lookup by name on an array
// or a text.
std::string WorkflowId(const std::string& text) {
  Json::Value root;
  return in::ParseJsonText(text, root) && root.isObject() ? root["id"].asString() : "";
}

// The result object is present for failures too, so a failing status can still carry a response
// and a page.
kvl::APIStatusResult<kvl::GetQisAccessTokenApiResult> Token(KvlStatusCode status,
                                                            const std::string& response,
                                                            const std::string& workflow = "") {
  return {status, std::make_shared<kvl::GetQisAccessTokenApiResult>(
                      kvl::GetQisAccessTokenApiResult{response, workflow})};
}

// What the callbacks were told, in order: "data:<id>", "app-data:<id>",
// "workflow:<id>", "app-workflow:<id>".
class Told {
 public:
  // The callback keeps a pointer to this object, so the controller that holds it has to be gone
  // first.
  RequestCallback Callback(const std::string& name) {
    return [this, name](uint64_t id) { Add(name + ":" + std::to_string(id)); };
  }
  void Add(const std::string& entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
    changed_.notify_all();
  }
  // Waits without a time limit until at least count entries exist, then returns all of them, which
  // may be more.
  std::vector<std::string> WaitFor(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entries_.size() >= count; });
    return entries_;
  }
  // Does not wait, so it is meaningful once the run that notifies has ended.
  std::vector<std::string> Now() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
};

// Installs itself as the operating-system double for as long as it lives. Just the SyncAuth
// preference varies; the other answers are fixed and report success with 0.
class SyncAuthPreference : public OSUtils::Double {
 public:
  explicit SyncAuthPreference(bool on) : on_(on) { OSUtils::SetDoubleForTesting(this); }
  // Uninstalls the double, since the global pointer would otherwise outlive this object.
  ~SyncAuthPreference() override { OSUtils::SetDoubleForTesting(nullptr); }
  int32_t GetMachineName(std::string& text) override {
    text = "machine";
    return 0;
  }
  int32_t GetOsUserIdHash(std::string& text) override {
    text = "os-user";
    return 0;
  }
  int32_t ReadSyncAuthPreference(bool& flag) override {
    flag = on_;
    return 0;
  }
  int32_t DetectVirtualEnvironment(bool& flag) override {
    flag = false;
    return 0;
  }
  int32_t CreateUuid(std::string& text) override {
    text = "00000000-0000-4000-8000-000000000000";
    return 0;
  }

 private:
  bool on_;
};

// A ready controller over a scripted facade, the library's log and its
// queued analytics recorded.
class KvlControllerTokensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Timing::SetScaleForTesting(0.01);
    // A fresh context reads the SyncAuth preference again.
    KvlLibContext::DetachInstance().reset();
    // The new context needs its configuration before a controller is built on it.
    KvlLibContext::GetInstance()->SetAppConfig(in::testing::AppConfigFor(5, kIntercept));
    in::InMemoryStorage::GetInstance()->Reset();
    // Without this a user or device-token answer from an earlier test would hide or fake a change.
    KvlController::ForgetRememberedAnswersForTesting();
    // With no sender the events stay in the queue, where EventKinds can read them.
    KvlIngestManager::RunWithoutSenderForTesting();
    KvlIngestManager::CleanEventQ();
  }
  void TearDown() override {
    // The controller goes first because its threads may still use the script, the callbacks and
    // the queue. Its own events are then removed for the next test.
    controller_.reset();
    KvlIngestManager::CleanEventQ();
    platform::Timing::SetScaleForTesting(1);
  }

  // Builds a controller over the current script_, so a test that replaces the script must do so
  // before this call. With ready false, requests stay pending until the test calls
  // InitializeWorkflows.
  KvlController& Make(bool ready = true) {
    // The loops destroy one controller and build another in the same process, so the library state
    // and the shut-down mark are set back each time.
    in::SetLibraryState("", true);
    KvlLibContext::ClearShutdown();
    kvl::KvlAppLibConfig config;
    config.controllerMode = 1;
    controller_ =
        std::make_unique<KvlController>(config, std::make_unique<ScriptedKvlAppLib>(script_));
    // Set before the controller becomes ready, so a request that then starts already finds the
    // application's callbacks.
    controller_->SetCallbacks(told_.Callback("app-data"), told_.Callback("app-workflow"));
    if (ready)
      controller_->InitializeWorkflows({"de_DE", "App", "2.1"}, false);
    return *controller_;
  }

  // A request of `api` whose body records each run's attached result and run
  // count, and whose first run stores a result and hands out a page.
  struct Runs {
    // Bodies write these fields on the request's thread while the test reads them, hence the lock.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> attached;  // the attached result's URL, "" none
    std::vector<int32_t> counts;
  };
  // Returns once the first run has ended, so the page is open and the count of open workflows is
  // 1. The body holds a reference to runs, which must therefore outlive the request.
  std::shared_ptr<Request> WithPage(RequestDataAPI api, Runs& runs) {
    auto body = [this, &runs](uint64_t id) {
      std::shared_ptr<Request> request = controller_->GetRequestMap().FindRequest(id);
      // Takes the result out of the request, so each run records just what was attached for it.
      auto attached = request->TakeWorkflowResult();
      {
        std::lock_guard lock(runs.mutex);
        runs.attached.push_back(attached ? attached->GetResultUrl() : "");
        // Shows whether a continuation counted as a new run: a retry reads 1 again, an attached
        // result reads 2.
        runs.counts.push_back(request->GetRunCount());
      }
      // Later runs just record themselves. Because the first run is recognised by its count, a
      // retry, which reads 1 again, hands out the page a second time.
      if (request->GetRunCount() == 1) {
        // The stored result has to match the kind of the request, as the two kinds are kept as
        // different types.
        if (request->GetResultKind() == ResultKindOf<ProfileApiResult>())
          controller_->GetRequestMap().AddResult(
              id, std::make_shared<ProfileApiResult>(KvlStatusCode::Success, Profile(0, "u")));
        else
          controller_->GetRequestMap().AddResult(
              id, std::make_shared<AccessTokenApiResult>(Token(KvlStatusCode::Success, "{}")));
        controller_->NotifyWorkflow(request, controller_->GetWorkflowCallback(),
                                    Page("page" + std::to_string(id)));
      }
      runs.changed.notify_all();
    };
    uint64_t id = 0;
    if (api == kRequestAccessToken)
      id = controller_->ExecuteRequest<AccessTokenApiResult, TypedRequest<AccessTokenApiResult>>(
          api, told_.Callback("data"), nullptr, body);
    else
      id = controller_->ExecuteRequest<ProfileApiResult, TypedRequest<ProfileApiResult>>(
          api, told_.Callback("data"), nullptr, body);
    std::shared_ptr<Request> request = controller_->GetRequestMap().FindRequest(id);
    request->WaitForLastRun();
    return request;
  }
  // Both ids are derived from the request id, so the result belongs to the page that WithPage
  // handed out.
  kvl::WorkflowResult Finished(const std::shared_ptr<Request>& request, const std::string& url) {
    const std::string id = "page" + std::to_string(request->GetId());
    return kvl::WorkflowResult(id, id + "-i", "1", "EMBEDDED_BROWSER_AUTH_WORKFLOW", url);
  }

  // The sub-types of the queued analytics events, in order.
  static std::vector<int32_t> EventKinds() {
    std::vector<int32_t> kinds;
    for (const auto& event : KvlIngestManager::QueuedEventsForTesting())
      kinds.push_back(static_cast<int32_t>(event->GetSubType()));
    return kinds;
  }
  // Level 0 takes lines of every level. Lines of another component are left out, such as those of
  // TriggerLocalSignout.
  std::vector<std::string> Lines(int32_t level = 0) const {
    std::vector<std::string> lines;
    for (const auto& record : log_->Records())
      if (record.subComponent == "KvlController" && (level == 0 || record.level == level))
        lines.push_back(record.message);
    return lines;
  }

  in::testing::ScopedLogRecording log_;
  std::shared_ptr<FacadeScript> script_ = std::make_shared<FacadeScript>();
  std::unique_ptr<KvlController> controller_;
  // Declared after controller_ and so destroyed before it, which is harmless because TearDown has
  // already released the controller.
  Told told_;
};

// Each row gives the facade's answer and the callbacks expected from ProcessQisResult, in order.
// Where a failure comes with a page, the data callback must not have been told yet.
TEST_F(KvlControllerTokensTest, AccessTokenResultsByStatus) {
  // The id of the page the controller generates by itself; the proxy rows supply no workflow of
  // their own.
  const std::string proxyPage = "PROXY_AUTH_REQUIRED_SYSTEM_PREF_RESIDUAL";
  struct Case {
    const char* name;
    KvlStatusCode status;
    std::string workflow;
    bool ownWorkflowCallback;
    // Expected, with <id> for the request id:
    std::vector<std::string> told;
    std::string handedOut;  // id of the workflow handed out
    // The cause of a planned check, with -1 for none. Just the invalid token and the missing
    // principal expect one.
    int32_t checkCause;
  };
  const Case cases[] = {
      {"success", KvlStatusCode::Success, "", false, {"data"}, "", -1},
      {"success with a page",
       KvlStatusCode::Success,
       Page("notice"),
       true,
       {"data", "workflow"},
       "notice",
       -1},
      {"proxy, the caller's workflow callback",
       KvlStatusCode::ProxyAuthenticationRequired,
       "",
       true,
       {"workflow"},
       proxyPage,
       -1},
      {"proxy, the application's",
       KvlStatusCode::ProxyAuthenticationRequired,
       "",
       false,
       {"app-workflow"},
       proxyPage,
       -1},
      {"failure with a page",
       KvlStatusCode::NetworkError,
       Page("error"),
       false,
       {"app-workflow"},
       "error",
       -1},
      {"network failure", KvlStatusCode::NetworkError, "", false, {"data"}, "", -1},
      {"invalid device token", KvlStatusCode::InvalidDeviceToken, "", false, {"data"}, "", 1},
      {"no principal", KvlStatusCode::PrincipalNotFound, "", false, {"data"}, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script_ = std::make_shared<FacadeScript>();
    script_->accessToken = [&c](bool) {
      return Token(c.status, "{\"access_token\":\"at\"}", c.workflow);
    };
    KvlController& controller = Make();
    // The recorder is shared by all rows, so the entries of the row before have to go.
    told_.Clear();
    // A refresh is forced in the success rows alone, so the flag is seen to reach the facade both
    // as true and as false.
    const uint64_t id = controller.GetQisAccessToken(
        told_.Callback("data"), c.ownWorkflowCallback ? told_.Callback("workflow") : nullptr,
        c.status == KvlStatusCode::Success);
    ASSERT_NE(id, 0u);
    controller.GetRequestMap().FindRequest(id)->WaitForLastRun();
    std::vector<std::string> expected;
    for (const std::string& name : c.told)
      expected.push_back(name + ":" + std::to_string(id));
    EXPECT_EQ(told_.Now(), expected);
    // Read from the request map and not through GetWorkflow, which would go on to look at the
    // request's result.
    EXPECT_EQ(WorkflowId(controller.GetRequestMap().GetLastWorkflow(id)), c.handedOut);
    EXPECT_EQ(controller.GetCheckCause(), c.checkCause);
    const AccessTokenApiResult result = controller.GetQisAccessToken(id);
    EXPECT_EQ(result.GetStatus(), c.status);
    ASSERT_NE(result.GetResult(), nullptr);
    EXPECT_EQ(result.GetResult()->tokenResponse, "{\"access_token\":\"at\"}");
    ASSERT_EQ(script_->tokenCalls.size(), 1u);
    EXPECT_EQ(script_->tokenCalls[0].forceRefresh, c.status == KvlStatusCode::Success);
    EXPECT_TRUE(script_->tokenCalls[0].throttling);
    // Ends this row's controller while the case and script that its callbacks refer to are still
    // in place.
    controller_.reset();
  }
}

// An access-token id is read as a profile, then correctly, and then an id that was never given out
// is tried. The wrong reads must come back as InvalidNotificationId, not as exceptions.
TEST_F(KvlControllerTokensTest, ResultsOfAnotherKindOrIdAreNeverThrown) {
  KvlController& controller = Make();
  script_->accessToken = [](bool) { return Token(KvlStatusCode::Success, "{}"); };
  // Both callbacks may be empty; the stored answer can still be read by its id.
  const uint64_t token = controller.GetQisAccessToken(nullptr, nullptr, false);
  controller.GetRequestMap().FindRequest(token)->WaitForLastRun();
  EXPECT_EQ(controller.GetProfile(token).GetStatus(), KvlStatusCode::InvalidNotificationId);
  EXPECT_EQ(controller.GetQisAccessToken(token).GetStatus(), KvlStatusCode::Success);
  EXPECT_EQ(controller.GetQisAccessToken(999).GetStatus(), KvlStatusCode::InvalidNotificationId);
  EXPECT_EQ(controller.GetWorkflow(token), "");
}

// The facade call is held until the controller is being destroyed, so its answer arrives after
// shut-down. It must reach no callback, and a request made at that moment must get the id 0.
TEST_F(KvlControllerTokensTest, AnAccessTokenAnsweredAfterShutDownNotifiesNobody) {
  KvlController& controller = Make();
  std::mutex lock;
  std::vector<uint64_t> during;
  script_->accessToken = [&](bool) {
    // Blocks the facade call until the controller cancels it, which fixes the order of the two
    // threads.
    script_->WaitForCancel();
    const uint64_t late = controller.GetQisAccessToken(told_.Callback("late"), nullptr, false);
    std::lock_guard guard(lock);
    during.push_back(late);
    return Token(KvlStatusCode::Success, "{}");
  };
  const uint64_t id =
      controller.GetQisAccessToken(told_.Callback("data"), told_.Callback("workflow"), false);
  EXPECT_NE(id, 0u);
  // Without this wait the controller could be destroyed before the call has started, and the late
  // answer would never be tested.
  script_->WaitUntil([](FacadeScript& s) { return !s.tokenCalls.empty(); });
  controller_.reset();
  // Read without the lock because the destructor has waited for the run that writes it.
  EXPECT_EQ(during, std::vector<uint64_t>{0});
  EXPECT_TRUE(told_.Now().empty());
}

// Each row finishes a page with one address and checks the runs that follow. For
// "?retry_request=true" the body runs again with nothing attached, reads count 1 and shows its
// page again, so one workflow is open. For "?device_token=dt" the address is attached, the count
// reads 2 and none is open.
TEST_F(KvlControllerTokensTest, ContinuationsByResultUrl) {
  // Taken from the shared result itself, so the rows follow it if its address changes.
  const std::string signout =
      GetMockedWorkflowResults().signoutUserWithoutConfirmation->GetResultUrl();
  struct Case {
    const char* name;
    RequestDataAPI api;
    std::string url;
    // Expected:
    std::vector<std::string> attached;  // by run
    std::vector<int32_t> counts;        // run counts as the bodies read them
    std::vector<std::string> told;      // after the page was handed out
    int32_t open;                       // workflows open afterwards
  };
  const std::string again = std::string(kIntercept) + "/?retry_request=true";
  const std::string stop = std::string(kIntercept) + "/?retry_request=false";
  const std::string page = std::string(kIntercept) + "/?device_token=dt";
  const std::string out = std::string(kIntercept) + "/?action=signout";
  // The do-not-retry rows tell callbacks by kind: a profile or refresh tells both the request and
  // the application, an access token just the request. In the sign-out rows, profile kinds get the
  // ready-made result, while an access-token request keeps the address it was given.
  const Case cases[] = {
      {"retry", kRequestProfile, again, {"", ""}, {1, 1}, {"app-workflow"}, 1},
      {"do not retry, a profile", kRequestProfile, stop, {""}, {1}, {"data", "app-data"}, 0},
      {"do not retry, a refresh", kRequestProfileRefresh, stop, {""}, {1}, {"data", "app-data"}, 0},
      {"do not retry, an access token", kRequestAccessToken, stop, {""}, {1}, {"data"}, 0},
      {"no instruction", kRequestProfile, page, {"", page}, {1, 2}, {}, 0},
      {"sign-out in a profile request", kRequestProfile, out, {"", signout}, {1, 2}, {}, 0},
      {"sign-out in a local sign-out", kRequestLocalSignout, out, {"", signout}, {1, 2}, {}, 0},
      {"sign-out in an access-token request", kRequestAccessToken, out, {"", out}, {1, 2}, {}, 0},
      {"sign-out with a retry",
       kRequestProfile,
       out + "&retry_request=true",
       {"", ""},
       {1, 1},
       {"app-workflow"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KvlController& controller = Make();
    Runs runs;
    std::shared_ptr<Request> request = WithPage(c.api, runs);
    EXPECT_EQ(controller.GetOpenWorkflowCount(), 1);
    // Removes the notification of the first page, so what remains was caused by the continuation.
    told_.Clear();
    controller.ContinueRequestAfterWorkflow(Finished(request, c.url));
    // A re-run has its own thread; for a row without one this returns for the run that is already
    // over.
    request->WaitForLastRun();
    EXPECT_EQ(controller.GetOpenWorkflowCount(), c.open);
    {
      std::lock_guard lock(runs.mutex);
      EXPECT_EQ(runs.attached, c.attached);
      EXPECT_EQ(runs.counts, c.counts);
    }
    std::vector<std::string> expected;
    for (const std::string& name : c.told)
      expected.push_back(name + ":" + std::to_string(request->GetId()));
    EXPECT_EQ(told_.Now(), expected);
    // These results have no synchronous sign-in address, so nothing may be stored through the
    // facade.
    EXPECT_TRUE(script_->authorizationCalls.empty());
    controller_.reset();
  }
}

// The instance "other-i" belongs to no request. The address says not to retry, which would call
// the data callbacks if the request were looked up wrongly.
TEST_F(KvlControllerTokensTest, AContinuationForAnUnknownWorkflowIsIgnored) {
  KvlController& controller = Make();
  Runs runs;
  std::shared_ptr<Request> request = WithPage(kRequestProfile, runs);
  told_.Clear();
  controller.ContinueRequestAfterWorkflow(kvl::WorkflowResult(
      "other", "other-i", "1", "EMBEDDED_BROWSER_AUTH_WORKFLOW", "x?retry_request=false"));
  request->WaitForLastRun();
  EXPECT_EQ(request->GetRunCount(), 1);
  EXPECT_TRUE(told_.Now().empty());
  // The count of open workflows still goes down: a page was closed.
  EXPECT_EQ(controller.GetOpenWorkflowCount(), 0);
}

// Three statuses mean that no usable principal is stored and must plan a forced check; Success
// must plan none. The principal is read once in each case.
TEST_F(KvlControllerTokensTest, DeviceTokenCheckWithoutAStoredPrincipal) {
  const KvlStatusCode statuses[] = {KvlStatusCode::StorageDataNotFound,
                                    KvlStatusCode::PrincipalNotFound,
                                    KvlStatusCode::StorageParseError, KvlStatusCode::Success};
  for (const KvlStatusCode status : statuses) {
    SCOPED_TRACE(static_cast<int>(status));
    script_ = std::make_shared<FacadeScript>();
    script_->principal = {status, std::make_shared<kvl::GetPrincipalApiResult>()};
    KvlController& controller = Make();
    Runs runs;
    std::shared_ptr<Request> request = WithPage(kRequestProfile, runs);
    // Do-not-retry is used so that no second run interferes with the check under test.
    kvl::WorkflowResult result =
        Finished(request, std::string(kIntercept) + "/?retry_request=false");
    WorkflowResultPeer::SetCheckDeviceToken(result, true);
    controller.ContinueRequestAfterWorkflow(result);
    EXPECT_EQ(script_->principalCalls, 1);
    if (status != KvlStatusCode::Success) {
      // The forced check is planned from a thread of its own.
      const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      // Polls because no callback reports the planned check. The bound of 60 seconds turns a check
      // that never comes into a failed comparison, not a hang.
      while (controller.GetCheckCause() != in::kAuthCheckDeviceTokenInvalidated &&
             std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The destructor waits for that thread.
    const int32_t cause = controller.GetCheckCause();
    controller_.reset();
    EXPECT_EQ(cause, status == KvlStatusCode::Success ? in::kAuthCheckNone
                                                      : in::kAuthCheckDeviceTokenInvalidated);
  }
}

// Runs the same result with the preference on and off. When on, the alternative address must be
// stored before the request runs again, yet the run must receive the original address.
TEST_F(KvlControllerTokensTest, SyncAuthStoresTheAlternativeResultFirst) {
  const std::string alternative = std::string(kIntercept) + "/?device_token=synced";
  const std::string page = std::string(kIntercept) + "/?device_token=dt";
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "on" : "off");
    // The preference may already have been read by the context that SetUp made, so each round
    // starts with a new one.
    KvlLibContext::DetachInstance().reset();
    KvlLibContext::GetInstance()->SetAppConfig(in::testing::AppConfigFor(5, kIntercept));
    // Installed before the controller is made and removed at the end of the round, so the two
    // rounds cannot mix.
    SyncAuthPreference preference(on);
    script_ = std::make_shared<FacadeScript>();
    KvlController& controller = Make();
    std::mutex lock;
    std::vector<std::string> runsSeen;
    std::thread::id bodyThread;
    const uint64_t id = controller.ExecuteRequest<ProfileApiResult, TypedRequest<ProfileApiResult>>(
        kRequestProfile, nullptr, nullptr, [&](uint64_t self) {
          auto request = controller.GetRequestMap().FindRequest(self);
          auto attached = request->TakeWorkflowResult();
          size_t stored = 0;
          // The count is read under the script's own lock and before the local one is taken, so
          // the two are not nested.
          script_->Update([&](FacadeScript& s) { stored = s.authorizationCalls.size(); });
          std::lock_guard guard(lock);
          runsSeen.push_back(attached ? attached->GetResultUrl() : "");
          // What the facade was asked to store before this run.
          runsSeen.push_back(std::to_string(stored));
          if (request->GetRunCount() == 1)
            controller.NotifyWorkflow(request, controller.GetWorkflowCallback(), Page("p"));
        });
    std::shared_ptr<Request> request = controller.GetRequestMap().FindRequest(id);
    request->WaitForLastRun();
    kvl::WorkflowResult result("p", "p-i", "1", "EMBEDDED_BROWSER_AUTH_WORKFLOW", page);
    WorkflowResultPeer::SetSyncAuthResultUrl(result, alternative);
    controller.ContinueRequestAfterWorkflow(result);
    // Without the wait, shut-down could come before the job takes the request lock; the job would
    // then give up and store nothing.
    if (on)  // the job stores the result, then runs the request again, under the request lock
      script_->WaitUntil([](FacadeScript& s) { return !s.authorizationCalls.empty(); });
    controller_.reset();  // waits for the detached job and the re-run
    std::lock_guard guard(lock);
    // Two entries for each run: the attached address, then the number of results stored so far.
    // The first run sees none and 0; the second sees the page address and 1 when on, or 0 when
    // off.
    EXPECT_EQ(runsSeen, (std::vector<std::string>{"", "0", page, on ? "1" : "0"}));
    if (on) {
      ASSERT_EQ(script_->authorizationCalls.size(), 1u);
      EXPECT_EQ(script_->authorizationCalls[0].resultUrl, alternative);
      // The result is stored by the detached job, not on the thread that continued the request.
      EXPECT_NE(script_->authorizationCalls[0].thread, std::this_thread::get_id());
      const auto lines = Lines();
      EXPECT_NE(std::find(lines.begin(), lines.end(),
                          "ContinueRequestAfterWorkflow: Saving Auth synchronously 0"),
                lines.end());
    } else {
      EXPECT_TRUE(script_->authorizationCalls.empty());
    }
  }
}

// Calls the synchronous store directly with a failing facade. The status comes back and is logged,
// while the request's run count, open page and stored result stay the same.
TEST_F(KvlControllerTokensTest, AFailedAuthorizationResultIsReturnedAndChangesNoRequest) {
  KvlController& controller = Make();
  Runs runs;
  std::shared_ptr<Request> request = WithPage(kRequestProfile, runs);
  script_->authorizationStatus = KvlStatusCode::ParsingError;
  const auto answer = controller.ProcessAuthorizationResultSync(
      Finished(request, std::string(kIntercept) + "/?device_token=dt"));
  EXPECT_EQ(answer.GetStatus(), KvlStatusCode::ParsingError);
  const auto errors = Lines(in::kLogLevelError);
  // The number in the line is the value of ParsingError, as the log prints statuses as integers.
  EXPECT_NE(std::find(errors.begin(), errors.end(),
                      "ProcessAuthorizationResultSync: Failed Process Authorization(sync): 236"),
            errors.end());
  EXPECT_EQ(request->GetRunCount(), 1);
  EXPECT_EQ(controller.GetOpenWorkflowCount(), 1);
  EXPECT_EQ(controller.GetRequestMap().GetResult<ProfileApiResult>(request->GetId())->GetStatus(),
            KvlStatusCode::Success);
}

// The controller starts out not ready, which separates what TriggerLocalSignout does at once from
// what its request body does later.
TEST_F(KvlControllerTokensTest, LocalSignOut) {
  KvlController& controller = Make(false);
  // An empty body is enough, since the profile is handed to the controller directly by the next
  // call.
  auto profile = controller.ExecuteRequest<ProfileApiResult, TypedRequest<ProfileApiResult>>(
      kRequestProfile, nullptr, nullptr, [](uint64_t) {});
  controller.ProcessV2Profile(profile, ProfileApiResult(KvlStatusCode::Success, Profile(0, "u1")),
                              in::RESPONSE_INITIAL);
  in::InMemoryStorage* storage = in::InMemoryStorage::GetInstance();
  storage->SetPrincipal("device-token");
  told_.Clear();
  controller.TriggerLocalSignout();
  // The principal is gone already although the request has not run.
  EXPECT_EQ(storage->GetPrincipal(), "");
  // Still pending: the controller is not ready.
  const uint64_t id = profile + 1;
  EXPECT_EQ(controller.GetRequestMap().FindRequest(id)->GetRunCount(), 0);
  // A marker set after the call: it can vanish only through the flush in the body.
  storage->SetIdentifierForQISInteraction("device-1");
  controller.InitializeWorkflows({"de_DE", "App", "2.1"}, false);
  // The notification comes from the request's thread, so the test waits for it before reading the
  // results.
  const std::vector<std::string> told = told_.WaitFor(1);
  EXPECT_EQ(told, std::vector<std::string>{"app-data:" + std::to_string(id)});
  EXPECT_EQ(controller.GetRequestMap().FindRequest(id)->GetApi(), kRequestLocalSignout);
  EXPECT_EQ(storage->GetIdentifierForQISInteraction(), "");
  const ProfileApiResult result = controller.GetProfile(id);
  // The override status is still readable after the flush and equals the one the result was given.
  EXPECT_EQ(result.GetStatus(), storage->GetOverrideStatusForLocalSignout());
  EXPECT_EQ(static_cast<int32_t>(result.GetStatus()), 404);
  ASSERT_NE(result.GetResult(), nullptr);
  // The result still names the user who was signed in, because the profile is copied into it with
  // the new status.
  EXPECT_EQ(result.GetResult()->GetInternal().GetUserProfile(), "{\"userId\":\"u1\"}");
  const auto lines = log_->Records();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& record) {
    return record.subComponent == "InternalAdhocRequest" &&
           record.message == "TriggerLocalSignout: invoked";
  }));
}

// An event is sent when an answer differs from the remembered one, not on each call. The first
// answers, no user and no device token, equal the starting values and so send nothing.
TEST_F(KvlControllerTokensTest, UserAndDeviceTokenChangesSendOneEventEach) {
  KvlController& controller = Make();
  const int32_t changed = static_cast<int32_t>(in::KvlIngestSubType::ChangedDetected);
  EXPECT_EQ(controller.GetCurrentUserGuid(), "");
  EXPECT_FALSE(controller.HasDeviceToken());
  EXPECT_TRUE(EventKinds().empty());

  auto profile = controller.ExecuteRequest<ProfileApiResult, TypedRequest<ProfileApiResult>>(
      kRequestProfile, nullptr, nullptr, [](uint64_t) {});
  controller.ProcessV2Profile(profile, ProfileApiResult(KvlStatusCode::Success, Profile(0, "u1")),
                              in::RESPONSE_INITIAL);
  // Drops the events caused by storing the profile, so the queue holds just those of the calls
  // below.
  KvlIngestManager::CleanEventQ();
  EXPECT_EQ(controller.GetCurrentUserGuid(), "u1");
  EXPECT_EQ(controller.GetCurrentUserGuid(), "u1");
  // The first call goes from empty to "u1" and sends the event; the second finds "u1" remembered.
  EXPECT_EQ(EventKinds(), std::vector<int32_t>{changed});

  script_->principal = {KvlStatusCode::Success,
                        std::make_shared<kvl::GetPrincipalApiResult>(
                            kvl::GetPrincipalApiResult{"id", "dt", "u1", ""})};
  EXPECT_TRUE(controller.HasDeviceToken());
  EXPECT_TRUE(controller.HasDeviceToken());
  // The change from false to true adds one event, and the repeated call adds none.
  EXPECT_EQ(EventKinds(), (std::vector<int32_t>{changed, changed}));
  const auto lines = Lines();
  // The log line is written on each call whether or not the answer changed: two with True here and
  // one with False from the start.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "HasDeviceToken: deviceToken is True"), 2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "HasDeviceToken: deviceToken is False"), 1);
}

// Reading a profile sends an event whose kind follows the status, and reading its workflow sends
// one more. Both happen on the read, so the queue is emptied after the run and before them.
TEST_F(KvlControllerTokensTest, ProfileAndWorkflowReadsSendTheirEvents) {
  KvlController& controller = Make();
  struct Case {
    KvlStatusCode status;
    in::KvlIngestSubType kind;
  };
  const Case cases[] = {{KvlStatusCode::ProfileSignout, in::KvlIngestSubType::Signout},
                        {KvlStatusCode::ProfileSignin, in::KvlIngestSubType::Signin},
                        {KvlStatusCode::Success, in::KvlIngestSubType::GetProfile}};
  for (const Case& c : cases) {
    const uint64_t id = controller.ExecuteRequest<ProfileApiResult, TypedRequest<ProfileApiResult>>(
        kRequestProfile, nullptr, nullptr, [&controller, &c](uint64_t self) {
          auto request = controller.GetRequestMap().AddResult(
              self, std::make_shared<ProfileApiResult>(c.status, Profile(0, "u1")));
          controller.NotifyWorkflow(request, controller.GetWorkflowCallback(), Page("w"));
        });
    controller.GetRequestMap().FindRequest(id)->WaitForLastRun();
    KvlIngestManager::CleanEventQ();
    EXPECT_EQ(controller.GetProfile(id).GetStatus(), c.status);
    EXPECT_EQ(WorkflowId(controller.GetWorkflow(id)), "w");
    // The order matters: the profile is read first, then the workflow.
    EXPECT_EQ(EventKinds(),
              (std::vector<int32_t>{static_cast<int32_t>(c.kind),
                                    static_cast<int32_t>(in::KvlIngestSubType::ShowWorkflow)}));
  }
}

// A failing status is used so that it can be told apart from a default success on its way back.
TEST_F(KvlControllerTokensTest, ProxyCredentialsPassThrough) {
  KvlController& controller = Make();
  script_->proxyStatus = KvlStatusCode::StorageDataNotFound;
  EXPECT_EQ(controller.SetProxyCredentials("user", "secret", true),
            KvlStatusCode::StorageDataNotFound);
  const auto read = controller.GetProxyCredentials();
  EXPECT_EQ(read.GetStatus(), KvlStatusCode::StorageDataNotFound);
  // The trailing 1 is the saveOnDisk flag, recorded as a number.
  EXPECT_EQ(script_->proxyCalls, (std::vector<std::string>{"set user secret 1", "get"}));
  // The password never reaches the log.
  for (const auto& record : log_->Records())
    EXPECT_EQ(record.message.find("secret"), std::string::npos) << record.message;
}

// Each row scripts the cached token, the fetched token and the continue-token call, then checks
// which tokens were tried. In the last row both "cached" and "fresh" are tried and both fail, so
// the address is empty after one fetch.
TEST_F(KvlControllerTokensTest, JumpAddresses) {
  const std::string jumpAnswer = "{\"jump\":\"https://qis.test/qis/jump/1\"}";
  struct Case {
    const char* name;
    KvlStatusCode cachedStatus;
    std::string cached;
    KvlStatusCode tokenStatus;
    std::string tokenResponse;
    KvlStatusCode continueStatus;
    // Expected:
    std::string jump;
    // The access tokens passed on, in order; empty when no usable token was obtained.
    std::vector<std::string> continuedWith;
    size_t tokenCalls;
  };
  const KvlStatusCode ok = KvlStatusCode::Success;
  const KvlStatusCode net = KvlStatusCode::NetworkError;
  const Case cases[] = {
      {"cached token",
       ok,
       "cached",
       ok,
       "{\"access_token\":\"fresh\"}",
       ok,
       "https://qis.test/qis/jump/1",
       {"cached"},
       0},
      {"no cached token",
       KvlStatusCode::InvalidNotificationId,
       "",
       ok,
       "{\"access_token\":\"fresh\"}",
       ok,
       "https://qis.test/qis/jump/1",
       {"fresh"},
       1},
      {"an empty cached token",
       ok,
       "",
       ok,
       "{\"access_token\":\"fresh\"}",
       ok,
       "https://qis.test/qis/jump/1",
       {"fresh"},
       1},
      {"both fail", net, "", net, "", ok, "", {}, 1},
      {"a token without access_token", net, "", ok, "{\"token\":\"x\"}", ok, "", {}, 1},
      {"continue token fails",
       ok,
       "cached",
       ok,
       "{\"access_token\":\"fresh\"}",
       net,
       "",
       {"cached", "fresh"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script_ = std::make_shared<FacadeScript>();
    script_->cachedTokenStatus = c.cachedStatus;
    script_->cachedToken = c.cached;
    script_->accessToken = [&c](bool) { return Token(c.tokenStatus, c.tokenResponse); };
    script_->continueToken = [&](const std::string&) {
      return kvl::APIStatusResult<kvl::GetQisContinueTokenApiResult>(
          c.continueStatus, std::make_shared<kvl::GetQisContinueTokenApiResult>(
                                kvl::GetQisContinueTokenApiResult{jumpAnswer, ""}));
    };
    KvlController& controller = Make();
    // The redirect address is already percent-encoded and has to reach the facade as it is,
    // without a second encoding.
    EXPECT_EQ(controller.FetchJumpUrl("client", "https%3A%2F%2Fpage", "scope", "token"), c.jump);
    std::vector<std::string> continuedWith;
    for (const auto& call : script_->continueCalls) {
      continuedWith.push_back(call[0]);
      // The first element is compared with itself on purpose: this line checks the other
      // arguments, and the token is checked against the row below.
      EXPECT_EQ(call, (std::vector<std::string>{call[0], "client", "https%3A%2F%2Fpage", "scope",
                                                "token"}));
    }
    EXPECT_EQ(continuedWith, c.continuedWith);
    // Asserted, not just expected, because the lines below read the first call.
    ASSERT_EQ(script_->tokenCalls.size(), c.tokenCalls);
    if (c.tokenCalls == 1) {
      // The fallback has to force a refresh and ask without throttling, unlike GetQisAccessToken.
      EXPECT_TRUE(script_->tokenCalls[0].forceRefresh);
      EXPECT_FALSE(script_->tokenCalls[0].throttling);
    }
    controller_.reset();
  }
}

// Needs no fixture, as both readers are static. The rows cover empty text, text that is not JSON,
// valid JSON that is not an object, and members that are no text; each gives an empty string. The
// last row shows that each reader picks its own member from one answer.
TEST(KvlControllerJsonTest, ReadersOfOutsideAnswers) {
  struct Case {
    std::string text;
    std::string accessToken;
    std::string jump;
  };
  const Case cases[] = {
      {"", "", ""},
      {"not json", "", ""},
      {"[]", "", ""},
      {"\"text\"", "", ""},
      {"{\"jump\":{}}", "", ""},
      {"{\"access_token\":7,\"jump\":[\"a\"]}", "", ""},
      {"{\"access_token\":\"at\",\"jump\":\"https://j\"}", "at", "https://j"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(KvlController::ExtractAccessToken(c.text), c.accessToken);
    EXPECT_EQ(KvlController::ParseJumpUrl(c.text), c.jump);
  }
}

}  // namespace
}  // namespace talvo::kvlcontroller
