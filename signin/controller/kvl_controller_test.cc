/*
 * Exercises the controller at two depths. The earlier tests put it over a scripted facade, with
 * the clock pinned, time scaled down and the library's log recorded, and judge it by the request
 * map, the log lines and the script's counters. The later ones put it over the library's own
 * facade and play a sign-in through to an access token. Request bodies run on tasks of their own,
 * so they report ids to a Seen on which the test waits. Library state is process-wide and a
 * controller's destruction marks it shut down, so a test that makes several controllers revives
 * the library in between.
 */
#include "signin/controller/kvl_controller.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine_names.h"
#include "platform/timing.h"
#include "signin/controller/mocked_workflow_results.h"
#include "signin/controller/testing/scripted_kvl_app_lib.h"
#include "signin/foundation/json_text.h"
#include "signin/foundation/kvl_ingest_manager.h"
#include "signin/foundation/kvl_lib_context.h"
#include "signin/foundation/secure_clock.h"
#include "signin/foundation/signin_logger.h"
#include "signin/foundation/testing/app_config.h"
#include "signin/foundation/testing/signin_recording_log_target.h"
#include "signin/identity/sign_in_path_status.h"
#include "signin/identity/testing/qis_test_support.h"
#include "signin/transport/device_identifier.h"
#include "signin/transport/in_memory_storage.h"
#include "signin/transport/storage_seams.h"
#include "signin/transport/testing/kvlu_test_support.h"
#include "signin/transport/testing/storage_test_support.h"
#include "testbed/services/signin_page_driver.h"
#include "testbed/support/test_support.h"

namespace talvo::kvlcontroller {
namespace {

using testsupport::ThreadCount;

using kvl::KvlStatusCode;
using kvl::internal::KvlLibContext;
using kvl::internal::WorkflowEntity;
using kvl::testing::FacadeScript;
using kvl::testing::ScriptedKvlAppLib;

// Goes into the app configuration without a trailing slash; workflow texts carry it with one, so
// comparisons below append "/".
constexpr char kIntercept[] = "https://intercept.test";
// The pinned clock value. Generated workflows put it into their query as "current=1765800000123",
// which is what lets a test compare that text exactly.
constexpr uint64_t kCreationTime = 1765800000123;

// Ids seen by bodies and callbacks, waited for by count.
class Seen {
 public:
  // Notifies while still holding the lock: a waiter cannot return from WaitFor, and so cannot
  // destroy this object, until notify_all is done.
  void Add(uint64_t id) {
    std::lock_guard lock(mutex_);
    ids_.push_back(id);
    changed_.notify_all();
  }
  // Blocks without a time limit until at least `count` ids have arrived, and may return more than
  // that. The copy is taken under the lock, in order of arrival, which for bodies on different
  // tasks need not be id order.
  std::vector<uint64_t> WaitFor(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ids_.size() >= count; });
    return ids_;
  }
  // Does not wait, so it suits callbacks that run on the test's own thread, and checks that
  // nothing has arrived so far.
  std::vector<uint64_t> Now() const {
    std::lock_guard lock(mutex_);
    return ids_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<uint64_t> ids_;
};

// A text that does not parse fails the test and is printed, but the test goes on with whatever the
// root then holds.
Json::Value ParsedJson(const std::string& text) {
  Json::Value root;
  EXPECT_TRUE(kvl::internal::ParseJsonText(text, root)) << text;
  return root;
}

// A controller over a scripted facade, the library's log recorded, its
// configuration's sign-in redirect address known and its clock pinned.
class KvlControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // At this scale a nominal 5 s lasts 50 ms.
    platform::Timing::SetScaleForTesting(0.01);
    kvl::internal::SecureClock::PinForTesting(kCreationTime);
    // Generated workflows take their interceptUrl from this configuration, so it has to be set
    // before a test generates one.
    KvlLibContext::GetInstance()->SetAppConfig(kvl::internal::testing::AppConfigFor(5, kIntercept));
    // The storage is one instance for the whole process; without the reset, tokens or user ids
    // left by an earlier test would carry over.
    kvl::internal::InMemoryStorage::GetInstance()->Reset();
  }
  void TearDown() override {
    // The controller goes first, so that its destructor still runs under the pinned clock and the
    // scaled time; both are restored once nothing of it is left.
    controller_.reset();
    kvl::internal::SecureClock::PinForTesting(std::nullopt);
    platform::Timing::SetScaleForTesting(1);
  }

  // The controller shares script_, so a test that wants other answers replaces or fills the script
  // before calling this. Assignment builds the new controller before it destroys one still held,
  // and that destructor would set the process-wide state word to kShutDown after the new one had
  // set it to kConstructed. Tests that make several therefore reset controller_ first.
  KvlController& Make(const kvl::KvlAppLibConfig& config = {}) {
    controller_ =
        std::make_unique<KvlController>(config, std::make_unique<ScriptedKvlAppLib>(script_));
    return *controller_;
  }
  // The library logs again after a controller marked it shut down.
  static void ReviveLibrary() {
    kvl::internal::SetLibraryState("", true);
    KvlLibContext::ClearShutdown();
  }
  // Makes the controller ready, which starts the requests made so far. It may be called again with
  // another locale or name; workflows generated afterwards use the new values.
  void Ready(const std::string& locale = "de_DE", const std::string& name = "App") {
    controller_->InitializeWorkflows({locale, name, "2.1"}, false);
  }
  // A profile request that never runs (made before the controller is ready).
  std::shared_ptr<Request> PendingRequest(RequestDataAPI api = kRequestProfile,
                                          RequestCallback data = nullptr) {
    // The result type is the profile one whatever `api` says. The body is empty, so even a request
    // made after Ready, which does run, adds no result or workflow text of its own; what a test
    // finds on it was put there by the test's calls.
    const uint64_t id =
        controller_->ExecuteRequest<ProfileApiResult, TypedRequest<ProfileApiResult>>(
            api, std::move(data), nullptr, [](uint64_t) {});
    return controller_->GetRequestMap().FindRequest(id);
  }
  // Messages of one component in the order they were recorded; level 0 takes those of any level.
  // The component must match exactly, including a leading space where the library's name has one.
  std::vector<std::string> Lines(const std::string& component, int32_t level = 0) const {
    std::vector<std::string> lines;
    for (const auto& record : log_->Records())
      if (record.subComponent == component && (level == 0 || record.level == level))
        lines.push_back(record.message);
    return lines;
  }

  // Members are destroyed in reverse order, so the recording outlives the script and the
  // controller, and takes in whatever they log while they end.
  kvl::internal::testing::ScopedLogRecording log_;
  std::shared_ptr<FacadeScript> script_ = std::make_shared<FacadeScript>();
  std::unique_ptr<KvlController> controller_;
};

// Covers both sides of the ready state: requests made before it get ids and a pending answer but
// do not run, while one made after it starts at once.
TEST_F(KvlControllerTest, RequestsWaitUntilReadyAndThenRunInIdOrder) {
  KvlController& controller = Make();
  EXPECT_EQ(KvlController::GetStateWord(), KvlController::kConstructed);
  Seen ran;
  // Stores the result before reporting the id, so a waiter that sees the id also finds the result.
  // `ran` is a local of the test, which therefore waits for all four bodies before it returns.
  auto body = [&](uint64_t id) {
    controller.GetRequestMap().AddResult(
        id, std::make_shared<ProfileApiResult>(KvlStatusCode::Success, nullptr));
    ran.Add(id);
  };
  using Profile = TypedRequest<ProfileApiResult>;
  std::vector<uint64_t> ids;
  for (int i = 0; i < 3; ++i)
    ids.push_back(controller.ExecuteRequest<ProfileApiResult, Profile>(kRequestProfile, nullptr,
                                                                       nullptr, body));
  // Ids start at 1, which leaves 0 free as the answer for a refused request.
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3}));
  for (uint64_t id : ids) {
    EXPECT_EQ(controller.GetRequestMap().FindRequest(id)->GetRunCount(), 0);
    // With no result stored, the map makes up a pending answer instead of returning null or
    // waiting.
    EXPECT_EQ(controller.GetRequestMap().GetResult<ProfileApiResult>(id)->GetStatus(),
              KvlStatusCode::ProfileResultPending);
  }

  Ready();
  EXPECT_EQ(KvlController::GetStateWord(), KvlController::kReady);
  // The bodies run on separate tasks and may finish in any order, so the ids in `ran` cannot show
  // the order of starting; the log lines below can.
  ran.WaitFor(3);
  // Started in id order: the map logs each run as it starts it.
  std::vector<std::string> started;
  // Cuts each line before " api:", so only the part with the id is compared.
  for (const std::string& line : Lines("KvlControllerMapHander"))
    started.push_back(line.substr(0, line.find(" api:")));
  EXPECT_EQ(started, (std::vector<std::string>{"ExecuteRequest: Request id: 1",
                                               "ExecuteRequest: Request id: 2",
                                               "ExecuteRequest: Request id: 3"}));
  // One call to InitializeWorkflows passes locale, name and version on to the facade once, in that
  // order.
  ASSERT_EQ(script_->runtimeConfigs.size(), 1u);
  EXPECT_EQ(script_->runtimeConfigs[0], (std::vector<std::string>{"de_DE", "App", "2.1"}));

  // Once ready, a request runs as it is made.
  const uint64_t fourth =
      controller.ExecuteRequest<ProfileApiResult, Profile>(kRequestProfile, nullptr, nullptr, body);
  EXPECT_EQ(fourth, 4u);
  const std::vector<uint64_t> all = ran.WaitFor(4);
  EXPECT_EQ(all.size(), 4u);
  // Still 1 after the fourth request: becoming ready ran the waiting requests once, and a later
  // request does not run them again.
  for (uint64_t id : ids)
    EXPECT_EQ(controller.GetRequestMap().FindRequest(id)->GetRunCount(), 1);
  const auto lines = Lines("KvlController");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "ExecuteRequest: request id: 4 api: 0 data?: no workflow?: no"),
            lines.end());
}

// Fixes how the map answers: a known id gives the last stored result or a pending one, an unknown
// id gives a status, and a result type that does not fit the request throws.
TEST_F(KvlControllerTest, ResultsByIdAndTheirFixedAnswers) {
  KvlController& controller = Make();
  KvlControllerMapHander& map = controller.GetRequestMap();
  // Both carry a null payload and differ in status; the reads below compare pointers, so they show
  // that the stored object itself is handed back.
  const auto first = std::make_shared<ProfileApiResult>(KvlStatusCode::Success, nullptr);
  const auto second = std::make_shared<ProfileApiResult>(KvlStatusCode::ProfileExpired, nullptr);
  Seen done;
  const uint64_t id = controller.ExecuteRequest<ProfileApiResult, TypedRequest<ProfileApiResult>>(
      kRequestProfile, nullptr, nullptr, [&](uint64_t self) {
        // Two results from one run: both are kept, and readers get the second.
        map.AddResult(self, first);
        map.AddResult(self, second);
        done.Add(self);
      });
  // Read before Ready, so the body cannot have stored anything yet. This read finds no result and
  // is not counted, which is why the loop below starts at 1.
  const auto pending = map.GetResult<ProfileApiResult>(id);
  EXPECT_EQ(pending->GetStatus(), KvlStatusCode::ProfileResultPending);
  EXPECT_EQ(pending->GetResult(), nullptr);
  Ready();
  done.WaitFor(1);
  for (int read = 1; read <= 3; ++read) {
    EXPECT_EQ(map.GetResult<ProfileApiResult>(id), second);
    EXPECT_EQ(map.FindRequest(id)->GetResultReadCount(), read);
  }

  // Unknown ids answer 7; another result type throws, and so does storing for
  // an unknown request or with the wrong type.
  const auto unknown = map.GetResult<AccessTokenApiResult>(999);
  EXPECT_EQ(unknown->GetStatus(), KvlStatusCode::InvalidNotificationId);
  EXPECT_EQ(unknown->GetResult(), nullptr);
  // Turns a thrown runtime_error into its text, so one comparison checks both that the call threw
  // and what it said; a call that returns gives "no exception" and fails the comparison.
  auto message = [](auto call) -> std::string {
    try {
      call();
    } catch (const std::runtime_error& error) {
      return error.what();
    }
    return "no exception";
  };
  EXPECT_EQ(message([&] { map.GetResult<AccessTokenApiResult>(id); }),
            "Trying to retrieve Request of invalid ResultType");
  const std::string insertText =
      "Trying to insert result but no map entry or trying to insert invalid ResultType";
  // An unknown id and a wrong result type share one message when storing, unlike when reading,
  // where an unknown id is an ordinary answer.
  EXPECT_EQ(message([&] { map.AddResult(999, first); }), insertText);
  EXPECT_EQ(message([&] {
              map.AddResult(
                  id, std::make_shared<AccessTokenApiResult>(KvlStatusCode::Success, nullptr));
            }),
            insertText);
  // One error line for each of the three throws above; the read of the unknown id 999 adds none at
  // this level.
  EXPECT_EQ(Lines("KvlControllerMapHander", kvl::internal::kLogLevelError).size(), 3u);
  // The read with the wrong type threw before it was counted, so the count stays at the loop's
  // last value.
  EXPECT_EQ(map.FindRequest(id)->GetResultReadCount(), 3);
}

// Each case builds a controller from a run mode, a controller mode and a scripted SetConfig
// answer, then destroys it and checks what the destructor leaves behind.
TEST_F(KvlControllerTest, ConstructionByRunModeControllerModeAndConfiguration) {
  struct Case {
    int32_t runMode;
    int32_t controllerMode;
    KvlStatusCode setConfig;
    int32_t setConfigValue;
    int resets;
    bool cachedProfileTask;
    int32_t ingestMode;
    const char* logLine;
  };
  // A SetConfig value of 0 comes out as ingest mode 1, while the 4 of the second case is taken as
  // it is. Run mode 1 resets the facade once before configuring. The cached-profile task exists
  // only with controller mode 0 and a successful configuration, so the last two cases each lack
  // one of these conditions. A null log line means that the line is not checked.
  const Case cases[] = {
      {0, 0, KvlStatusCode::Success, 0, 0, true, 1,
       "KvlController: run mode: 0, library re-initialisation: failure"},
      {1, 0, KvlStatusCode::Success, 4, 1, true, 4,
       "KvlController: run mode: 1, library re-initialisation: success"},
      {0, 1, KvlStatusCode::Success, 0, 0, false, 1, nullptr},
      {0, 0, KvlStatusCode::InvalidKvlConfig, 0, 0, false, 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "run mode " << c.runMode << ", controller mode " << c.controllerMode
                 << ", SetConfig " << static_cast<int>(c.setConfig));
    // The previous round's destructor marked the library shut down, and without this the round's
    // log lines would be missing.
    ReviveLibrary();
    log_->Clear();
    // The constructor already calls SetConfig, so the script has to hold its answers before Make.
    script_ = std::make_shared<FacadeScript>();
    script_->setConfigStatus = c.setConfig;
    script_->setConfigValue = c.setConfigValue;
    kvl::KvlAppLibConfig config;
    config.runMode = c.runMode;
    config.controllerMode = c.controllerMode;
    KvlController& controller = Make(config);
    EXPECT_EQ(script_->resetCalls, c.resets);
    EXPECT_EQ(script_->setConfigCalls, 1);
    EXPECT_EQ(controller.HasCachedProfileTask(), c.cachedProfileTask);
    EXPECT_EQ(controller.ConfigurationFailed(), c.setConfig != KvlStatusCode::Success);
    EXPECT_EQ(controller.GetIngestMode(), c.ingestMode);
    EXPECT_EQ(KvlController::GetStateWord(), KvlController::kConstructed);
    if (c.logLine) {
      const auto lines = Lines("KvlController", kvl::internal::kLogLevelInfo);
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.logLine), lines.end());
    }
    // The library's analytics sender lives as long as the controller.
    EXPECT_TRUE(kvl::internal::KvlIngestManager::HasInstanceForTesting());
    controller_.reset();
    EXPECT_EQ(KvlController::GetStateWord(), KvlController::kShutDown);
    EXPECT_FALSE(kvl::internal::KvlIngestManager::HasInstanceForTesting());
    // The component's name begins with a space. The log was cleared at the start of the round, so
    // the single "Finished" line belongs to this controller's sender.
    const auto ingest = Lines(" KvlIngestManager");
    EXPECT_EQ(std::count(ingest.begin(), ingest.end(),
                         std::string("ProcessKvlIngestEvents : Ingest Process - Finished")),
              1);
  }
}

// First destroys a controller whose requests never started, then one with two bodies in flight,
// and checks that no body is left running, that late requests are refused and that no thread
// remains.
TEST_F(KvlControllerTest, DestructionEndsRunningRequestsAndRefusesNewOnes) {
  // A sanitizer's own helper thread starts with the first thread made.
  std::thread([] {}).join();
  const size_t threadsBefore = ThreadCount();
  {
    // Never ready: the pending requests never run.
    KvlController& controller = Make();
    // Would be raised by a body that the destructor started in order to empty its queue; it has to
    // stay 0.
    std::atomic<int> bodies{0};
    for (int i = 0; i < 2; ++i)
      controller.ExecuteRequest<ProfileApiResult, TypedRequest<ProfileApiResult>>(
          kRequestProfile, nullptr, nullptr, [&](uint64_t) { ++bodies; });
    controller_.reset();
    EXPECT_EQ(bodies.load(), 0);
  }
  // Needed because the first controller's destructor shut the library down; the second part gets a
  // new script as well, so no earlier cancellation counts for it.
  ReviveLibrary();
  script_ = std::make_shared<FacadeScript>();
  KvlController& controller = Make();
  Ready();
  // Two bodies in flight that end only when the destructor cancels the
  // library's requests; then, inside the destruction, new requests answer 0.
  Seen started;
  std::mutex answersLock;
  std::vector<uint64_t> answers;
  for (int i = 0; i < 2; ++i)
    controller.ExecuteRequest<ProfileApiResult, TypedRequest<ProfileApiResult>>(
        kRequestProfile, nullptr, nullptr, [&](uint64_t id) {
          // Reported before the wait, so that the test destroys the controller only once both
          // bodies are inside it. The bodies use the `controller` reference: controller_ is
          // already null while the destructor that reset() started is running.
          started.Add(id);
          script_->WaitForCancel();
          const uint64_t request =
              controller.ExecuteRequest<ProfileApiResult, TypedRequest<ProfileApiResult>>(
                  kRequestProfile, nullptr, nullptr, [](uint64_t) {});
          const uint64_t workflow =
              controller.ShowLSWForCode<AccessTokenApiResult>(KvlStatusCode::NetworkError);
          // Both bodies are released by the same cancellation and may get here together.
          std::lock_guard lock(answersLock);
          answers.push_back(request);
          answers.push_back(workflow);
        });
  started.WaitFor(2);
  controller_.reset();
  // Read without the lock, since the destructor has waited for both bodies. Each added one refused
  // request and one refused workflow, hence four zeros.
  EXPECT_EQ(answers, (std::vector<uint64_t>{0, 0, 0, 0}));
  // The destructor waits for each body's job to end, but the job's thread
  // leaves the task list only once it has returned: on a loaded machine that
  // can be after the destructor.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return ThreadCount() == threadsBefore; }))
      << ThreadCount() << " threads, " << threadsBefore << " before";
}

// A locale is judged by its shape alone: two lower-case letters, an underscore, two upper-case
// letters and nothing else. "de_DE " fails for its trailing space, and the empty string falls back
// like the others.
TEST_F(KvlControllerTest, ApplicableLocales) {
  KvlController& controller = Make();
  const std::pair<const char*, const char*> cases[] = {
      {"de_DE", "de_DE"},  {"en_GB", "en_GB"}, {"de-DE", "en_US"}, {"deu_DE", "en_US"},
      {"de_DEU", "en_US"}, {"DE_DE", "en_US"}, {"de_de", "en_US"}, {"", "en_US"},
      {"d1_DE", "en_US"},  {"de_DE ", "en_US"}};
  for (const auto& [given, applicable] : cases) {
    log_->Clear();
    // A value no case expects, so a call that left the output untouched would fail the comparison.
    std::string locale = "unset";
    controller.GetApplicableLocale(given, locale);
    EXPECT_EQ(locale, applicable) << given;
    const auto errors = Lines("KvlController", kvl::internal::kLogLevelError);
    // A locale that comes back unchanged must log no error; one that was replaced logs exactly
    // one, naming the text as it was given.
    if (std::string(given) == applicable) {
      EXPECT_TRUE(errors.empty()) << given;
    } else {
      ASSERT_EQ(errors.size(), 1u) << given;
      EXPECT_EQ(errors[0], std::string("GetApplicableLocale: Locale invalid ") + given +
                               ", switching back to fallback locale");
    }
  }
}

// A workflow document of the given type with optional initialAuth and
// unauthenticated entry.
std::string WorkflowText(const std::string& type, const std::string& instanceId, bool initialAuth,
                         const std::string& unauthenticated = "") {
  // The id is derived from the instance id, so "i-1" gives "wf-i-1". The version is a string here,
  // whereas generated workflows hold the number 1.
  Json::Value root(Json::objectValue);
  root["type"] = type;
  root["version"] = "1";
  root["id"] = "wf-" + instanceId;
  root["instanceId"] = instanceId;
  root["entryUrl"] = "https://pages.test/entry?x=1";
  root["interceptUrl"] = std::string(kIntercept) + "/";
  // An empty argument leaves the key out altogether, so the case without an unauthenticated entry
  // tests a missing key and not an empty value.
  if (!unauthenticated.empty())
    root["unauthenticatedEntryUrl"] = unauthenticated;
  if (initialAuth) {
    root["initialAuth"]["clientId"] = "page-client";
    root["initialAuth"]["scope"] = "openid";
  }
  return Json::writeString(Json::StreamWriterBuilder(), root);
}

// NotifyWorkflow calls the callback on the caller's thread, so the checks read Now() without
// waiting. A text has to parse, and both a request and a callback have to be given, before
// anything is recorded.
TEST_F(KvlControllerTest, WorkflowsHandedToTheApplication) {
  KvlController& controller = Make();
  Seen notified;
  RequestCallback callback = [&](uint64_t id) { notified.Add(id); };

  // Unreadable: two lines, no callback, nothing recorded.
  auto request = PendingRequest();
  controller.NotifyWorkflow(request, callback, "{not json");
  EXPECT_TRUE(notified.Now().empty());
  EXPECT_TRUE(request->GetWorkflowTexts().empty());
  EXPECT_EQ(
      Lines("KvlController", kvl::internal::kLogLevelError),
      (std::vector<std::string>{"NotifyWorkflow: Workflow could not be deserialised : {not json"}));
  EXPECT_EQ(Lines("KvlController", kvl::internal::kLogLevelDebug),
            (std::vector<std::string>{
                "NotifyWorkflow:  Workflow could not be deserialised : Discard wf"}));

  // Recorded with its instance; system-browser pages are not counted as open.
  controller.NotifyWorkflow(request, callback,
                            WorkflowText("SYSTEM_BROWSER_WORKFLOW", "i-1", false));
  // Still handed out and recorded like the other kind; only the count of open workflows leaves it
  // out.
  EXPECT_EQ(controller.GetOpenWorkflowCount(), 0);
  controller.NotifyWorkflow(request, callback,
                            WorkflowText("EMBEDDED_BROWSER_AUTH_WORKFLOW", "i-2", false));
  EXPECT_EQ(controller.GetOpenWorkflowCount(), 1);
  EXPECT_EQ(notified.Now(), (std::vector<uint64_t>{request->GetId(), request->GetId()}));
  EXPECT_EQ(controller.GetRequestMap().GetRequestIdForWorkflowInstance("i-1"), request->GetId());
  EXPECT_EQ(controller.GetRequestMap().GetRequestIdForWorkflowInstance("i-2"), request->GetId());
  // No workflow with this instance was handed out; 0 is never a request's id, so it can stand for
  // "none".
  EXPECT_EQ(controller.GetRequestMap().GetRequestIdForWorkflowInstance("i-3"), 0u);
  EXPECT_EQ(request->GetWorkflowNotificationCount(), 2);
  // The last text wins, so i-2 comes back and not i-1. This one call is the single read counted
  // below; the lookups by instance are not reads.
  EXPECT_EQ(ParsedJson(controller.GetRequestMap().GetLastWorkflow(request->GetId()))["instanceId"],
            "i-2");
  EXPECT_EQ(request->GetWorkflowReadCount(), 1);

  // Without a callback or request nothing is handed out.
  controller.NotifyWorkflow(request, nullptr, WorkflowText("X", "i-4", false));
  controller.NotifyWorkflow(nullptr, callback, WorkflowText("X", "i-5", false));
  // Still the two from above: the calls without a callback or a request recorded nothing.
  EXPECT_EQ(request->GetWorkflowTexts().size(), 2u);
}

TEST_F(KvlControllerTest, InitialAuthWithoutAJumpAddress) {
  struct Case {
    int32_t controllerMode;
    std::string unauthenticated;
    std::string entry;
    bool initialAuthKept;
  };
  // In controller mode 0 the initialAuth is dropped and an error logged; the entry becomes the
  // unauthenticated address when there is one and stays as it was otherwise. In controller mode 1
  // the document passes through unchanged and without an error, even though it has an
  // unauthenticated address.
  const Case cases[] = {
      {0, "https://pages.test/unauth", "https://pages.test/unauth", false},
      {0, "", "https://pages.test/entry?x=1", false},
      {1, "https://pages.test/unauth", "https://pages.test/entry?x=1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.controllerMode);
    ReviveLibrary();
    kvl::KvlAppLibConfig config;
    config.controllerMode = c.controllerMode;
    KvlController& controller = Make(config);
    auto request = PendingRequest();
    Seen notified;
    controller.NotifyWorkflow(
        request, [&](uint64_t id) { notified.Add(id); },
        WorkflowText("EMBEDDED_BROWSER_AUTH_WORKFLOW", "i-1", true, c.unauthenticated));
    ASSERT_EQ(notified.Now().size(), 1u);
    bool ok = false;
    // Parses the text the controller recorded, not the one passed in, because the change to entry
    // and initialAuth shows only there.
    auto handed =
        WorkflowEntity::Parse(controller.GetRequestMap().GetLastWorkflow(request->GetId()), ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(handed->GetEntryUrl(), c.entry);
    EXPECT_EQ(handed->GetInitialAuth() != nullptr, c.initialAuthKept);
    const auto errors = Lines("KvlController", kvl::internal::kLogLevelError);
    EXPECT_EQ(errors.size(), c.controllerMode == 1 ? 0u : 1u);
    // Destroyed before the log is cleared, so that nothing the destructor logs is counted as an
    // error of the next case.
    controller_.reset();
    log_->Clear();
  }
}

// An application is headless here when the workflow callback is empty. It then gets a data
// notification, whose receivers depend on the kind of request, and the workflow is not recorded.
TEST_F(KvlControllerTest, HeadlessApplicationsGetDataInsteadOfWorkflows) {
  KvlController& controller = Make();
  Seen own;
  Seen controllers;
  // The first callback is the controller's own for data, the second the one for workflows, left
  // empty.
  controller.SetCallbacks([&](uint64_t id) { controllers.Add(id); }, nullptr);
  auto profile = PendingRequest(kRequestProfile, [&](uint64_t id) { own.Add(id); });
  controller.NotifyWorkflowBeforeData(profile, nullptr, WorkflowText("T", "i-1", false));
  EXPECT_EQ(own.Now(), std::vector<uint64_t>{profile->GetId()});
  EXPECT_EQ(controllers.Now(), std::vector<uint64_t>{profile->GetId()});
  // One notification through the request's own callback and one through the controller's; each
  // counts.
  EXPECT_EQ(profile->GetDataNotificationCount(), 2);
  EXPECT_TRUE(profile->GetWorkflowTexts().empty());

  // An access-token request: only its own data callback.
  const uint64_t tokenId =
      controller.ExecuteRequest<AccessTokenApiResult, TypedRequest<AccessTokenApiResult>>(
          kRequestAccessToken, [&](uint64_t id) { own.Add(id); }, nullptr, [](uint64_t) {});
  auto token = controller.GetRequestMap().FindRequest(tokenId);
  controller.NotifyWorkflowBeforeData(token, nullptr, WorkflowText("T", "i-2", false));
  // `own` serves both requests, so the token's id follows the profile's. The controller's callback
  // is for profile data and stays at its one call.
  EXPECT_EQ(own.Now(), (std::vector<uint64_t>{profile->GetId(), tokenId}));
  EXPECT_EQ(controllers.Now().size(), 1u);

  // A request that lets no data through gets none.
  profile->SetNotifyData(false);
  controller.NotifyProfileData(profile);
  EXPECT_EQ(profile->GetDataNotificationCount(), 2);

  // Headed: the workflow, no data.
  Seen workflows;
  // Switched on again so that a data notification would be possible; otherwise the unchanged count
  // of 2 below would prove nothing about the workflow taking its place.
  profile->SetNotifyData(true);
  controller.NotifyWorkflowBeforeData(
      profile, [&](uint64_t id) { workflows.Add(id); }, WorkflowText("T", "i-3", false));
  EXPECT_EQ(workflows.Now(), std::vector<uint64_t>{profile->GetId()});
  EXPECT_EQ(profile->GetDataNotificationCount(), 2);
}

// The status code picks the workflow, the runtime configuration supplies locale and application,
// the app configuration the intercept address and the pinned clock the time. A key missing from
// the document reads as null and fails its comparison.
TEST_F(KvlControllerTest, GeneratedWorkflowForANetworkError) {
  KvlController& controller = Make();
  Ready("fr_FR", "App");
  auto request = PendingRequest();
  const Json::Value workflow =
      ParsedJson(controller.GenerateLSW(KvlStatusCode::NetworkError, request, false));
  EXPECT_EQ(workflow["id"], "SERVER_ERROR_RESIDUAL");
  EXPECT_EQ(workflow["workflowIdCode"], 2);
  EXPECT_EQ(workflow["type"], "LOCALLY_STORED_WORKFLOW");
  EXPECT_EQ(workflow["version"], 1);
  EXPECT_EQ(workflow["instanceId"], "<guid>");
  EXPECT_EQ(workflow["entryResourceId"], "");
  EXPECT_EQ(workflow["chainedWorkflow"], false);
  EXPECT_EQ(workflow["interceptUrl"], std::string(kIntercept) + "/");
  EXPECT_EQ(workflow["entryQueryString"],
            "?workflow=SERVER_ERROR_RESIDUAL&locale=fr_FR&application=App&current=" +
                std::to_string(kCreationTime) + "&expiry=0&email=&organization=");

  const Json::Value navigation =
      ParsedJson(controller.GenerateLSW(KvlStatusCode::GenericFailure, request, false));
  EXPECT_EQ(navigation["id"], "BROWSER_NAV_ERROR");
  EXPECT_EQ(navigation["workflowIdCode"], 0);
  // Not every failure has a page to show: for this code the generated text is empty, which a
  // caller has to tell from a document.
  EXPECT_EQ(controller.GenerateLSW(KvlStatusCode::InvalidDeviceToken, request, false), "");
}

// A workflow generated for a request that was already shown the same one gets "&again=true" at the
// end of its query. Whether it was shown is read from the request's recorded texts, so the test
// builds up those records through NotifyWorkflow.
TEST_F(KvlControllerTest, GeneratedWorkflowsAgain) {
  KvlController& controller = Make();
  Ready();
  // Does nothing but must not be empty: without a callback NotifyWorkflow records no text, and the
  // history tested here would stay blank.
  const RequestCallback callback = [](uint64_t) {};
  const std::string proxyName = "PROXY_AUTH_REQUIRED_SYSTEM_PREF_RESIDUAL";
  auto query = [&](const std::shared_ptr<Request>& request) {
    return ParsedJson(controller.GenerateLSW(KvlStatusCode::ProxyAuthenticationRequired, request,
                                             false))["entryQueryString"]
        .asString();
  };
  // Includes the empty organization in the tail, so it checks that the marker is the last thing in
  // the query and not just somewhere in it.
  auto ends_again = [](const std::string& text) {
    const std::string tail = "&organization=&again=true";
    return text.size() > tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  };

  // The same request twice: the second says so.
  auto request = PendingRequest();
  const std::string first =
      controller.GenerateLSW(KvlStatusCode::ProxyAuthenticationRequired, request, false);
  EXPECT_EQ(ParsedJson(first)["workflowIdCode"], 25);
  EXPECT_FALSE(ends_again(ParsedJson(first)["entryQueryString"].asString()));
  // Generating alone does not count as shown; handing the text out does, and the next query
  // changes.
  controller.NotifyWorkflow(request, callback, first);
  EXPECT_TRUE(ends_again(query(request)));

  // A spinner after it: the workflow before the spinner counts, for a profile
  // request holding at least three.
  const std::string spinner = WorkflowText("EMBEDDED_BROWSER_SPINNER_WORKFLOW", "s", false);
  struct Case {
    RequestDataAPI api;
    std::vector<std::string> recorded;
    bool again;
  };
  const std::string other = WorkflowText("EMBEDDED_BROWSER_AUTH_WORKFLOW", "o", false);
  // Only the first case meets all the conditions: a profile request, three texts, the spinner last
  // and the proxy workflow just before it. The others each break one: a refresh request, two texts
  // only, another workflow before the spinner, and another workflow last with the spinner in the
  // middle.
  const Case cases[] = {
      {kRequestProfile, {other, first, spinner}, true},
      {kRequestProfileRefresh, {other, first, spinner}, false},
      {kRequestProfile, {first, spinner}, false},
      {kRequestProfile, {first, other, spinner}, false},
      {kRequestProfile, {first, spinner, other}, false},
  };
  for (const Case& c : cases) {
    // A request of its own for each case, so the recorded texts are exactly those listed.
    auto each = PendingRequest(c.api);
    for (const std::string& text : c.recorded)
      controller.NotifyWorkflow(each, callback, text);
    EXPECT_EQ(ends_again(query(each)), c.again) << each->GetId();
  }
}

// Pins the generated document character by character, including the spaces around the colons and
// the order of the keys, which is not alphabetical: entryResourceId comes before entryQueryString.
TEST_F(KvlControllerTest, GeneratedWorkflowText) {
  KvlController& controller = Make();
  Ready("en_GB", "Vandry Installer");
  auto request = PendingRequest();
  EXPECT_EQ(controller.GenerateLSW(KvlStatusCode::NetworkError, request, false),
            "{\"chainedWorkflow\" : false, \"entryResourceId\" : \"\", \"entryQueryString\" : "
            "\"?workflow=SERVER_ERROR_RESIDUAL&locale=en_GB&application=Vandry "
            "Installer&current=1765800000123&expiry=0&email=&organization=\", \"id\" : "
            "\"SERVER_ERROR_RESIDUAL\", \"instanceId\" : \"<guid>\", \"interceptUrl\" : "
            "\"https://intercept.test/\", \"type\" : \"LOCALLY_STORED_WORKFLOW\", \"version\" : 1, "
            "\"workflowIdCode\" : 2}");

  // A name with a quote, a backslash and a line feed still makes a document,
  // whose query holds the name as given.
  const std::string awkward = "Vandry \"Pro\" C:\\Tools\n";
  // The second call replaces the application name; the locale is given again because both are set
  // together.
  Ready("en_GB", awkward);
  const std::string text = controller.GenerateLSW(KvlStatusCode::NetworkError, request, false);
  bool ok = false;
  ASSERT_NE(WorkflowEntity::Parse(text, ok), nullptr);
  EXPECT_TRUE(ok);
  // Parsing undoes the JSON escaping, so what is compared is the query itself. It holds the name
  // unencoded, with its quote, backslash and line feed.
  const std::string query = ParsedJson(text)["entryQueryString"].asString();
  EXPECT_NE(query.find("&application=" + awkward + "&current="), std::string::npos) << query;
}

// ShowLSWForCode makes a request of its own, whose body generates the workflow and hands it to the
// controller's workflow callback. The test waits only for that callback, so the result, the text
// and the open count must be in place before it is called.
TEST_F(KvlControllerTest, ShowLSWForCodeHandsTheWorkflowToTheApplication) {
  KvlController& controller = Make();
  Seen workflows;
  controller.SetCallbacks(nullptr, [&](uint64_t id) { workflows.Add(id); });
  Ready();
  const uint64_t id =
      controller.ShowLSWForCode<AccessTokenApiResult>(KvlStatusCode::GenericFailure);
  // 0 would mean that the request was refused, and the lookups below would have no request to
  // find.
  ASSERT_NE(id, 0u);
  EXPECT_EQ(workflows.WaitFor(1), std::vector<uint64_t>{id});
  EXPECT_EQ(controller.GetRequestMap().FindRequest(id)->GetApi(), kRequestLocallyGeneratedWorkflow);
  // The failure code only chooses the page. The request that shows it succeeded, and that is the
  // status its reader gets.
  EXPECT_EQ(controller.GetRequestMap().GetResult<AccessTokenApiResult>(id)->GetStatus(),
            KvlStatusCode::Success);
  EXPECT_EQ(ParsedJson(controller.GetRequestMap().GetLastWorkflow(id))["id"], "BROWSER_NAV_ERROR");
  EXPECT_EQ(controller.GetOpenWorkflowCount(), 1);
}

// Guards against a cycle of three waits. Replacing a request's last-run future happens under the
// request lock, and releasing an unfinished future waits for its run. If the re-run released the
// old future while it held that lock, it would wait for the first run, which waits for the check
// lock, whose holder waits for the request lock. Handing the old future back and releasing it
// after the lock breaks the cycle.
TEST_F(KvlControllerTest, ARequestRunAgainWhileItsLastRunWaitsForTheCheckLock) {
  KvlController& controller = Make();
  Ready();
  // A holder of the check lock that wants the request lock once the second
  // run has started, that is while the re-run is under way.
  Seen held;
  Seen runs;
  std::thread holder([&] {
    std::unique_lock check(KvlController::CheckLock());
    // Tells the test that the check lock is taken; the request is made only after this, so its
    // first run is sure to find the lock held.
    held.Add(1);
    // The second run's start shows that the re-run has come far enough to have replaced the
    // future, which is the moment at which asking for the request lock matters.
    runs.WaitFor(2);
    std::lock_guard request(KvlController::RequestLock());
    check.unlock();
  });
  held.WaitFor(1);
  std::atomic<uint64_t> invocations{0};
  const uint64_t id = controller.ExecuteRequest<ProfileApiResult, TypedRequest<ProfileApiResult>>(
      kRequestProfile, nullptr, nullptr, [&](uint64_t) {
        // Counted here because the request's own run count does not tell the two runs apart at the
        // end, as the last check shows.
        const uint64_t invocation = ++invocations;
        runs.Add(invocation);
        // Takes the check lock and lets it go at once: the wait is the point. The second run skips
        // it, so it can finish while the first is still blocked.
        if (invocation == 1)
          std::lock_guard waits(KvlController::CheckLock());
      });
  runs.WaitFor(1);  // the first run waits for the check lock now

  std::mutex doneLock;
  std::condition_variable doneChanged;
  bool done = false;
  // On a thread of its own, since the call may have to wait for the first run to end; the test's
  // thread stays free to keep the time limit.
  std::thread rerun([&] {
    controller.RunRequestAgain(controller.GetRequestMap().FindRequest(id), true);
    std::lock_guard lock(doneLock);
    done = true;
    doneChanged.notify_all();
  });
  {
    // A deadlock never ends: fail the test process rather than hang it.
    std::unique_lock lock(doneLock);
    if (!doneChanged.wait_for(lock, std::chrono::seconds(120), [&] { return done; })) {
      ADD_FAILURE() << "the re-run deadlocked";
      // Ends the process without running destructors. The blocked threads could never be joined,
      // and destroying a joinable std::thread would terminate the process anyway.
      std::_Exit(1);
    }
  }
  // Both threads refer to locals of this test, so they have to be finished before it returns.
  rerun.join();
  holder.join();
  EXPECT_EQ(runs.Now(), (std::vector<uint64_t>{1, 2}));
  // The body ran twice, yet the count is 1: a re-run asked for with `true` leaves the count where
  // it was, so the body again reads what it read on its first run.
  EXPECT_EQ(controller.GetRequestMap().FindRequest(id)->GetRunCount(), 1);
}

// The controller over the library's own facade, against the identity and
// workflow doubles and a keychain under a test root.
class KvlControllerLibraryTest : public kvl::internal::testing::QisConnectorFixture {
 protected:
  void SetUp() override {
    QisConnectorFixture::SetUp();
    // Set after the base fixture's SetUp, so that real time holds for these tests whatever was set
    // before.
    platform::Timing::SetScaleForTesting(1);
    unsetenv("KVL_ENVIRONMENT");
    // The process id keeps test processes that run side by side from meeting in the same
    // machine-wide names.
    platform::SetMachineWidePrefixForTesting("kvl-controller-" + std::to_string(getpid()) + "-");
    // Gives the test root a fixed machine id. It is written before the identifiers are reset, so
    // nothing worked out after the reset can miss it.
    testsupport::WriteFile(keychain_.temp() / "root/etc/machine-id",
                           "4f1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e\n");
    kvl::internal::ResetDeviceIdentifiers();
    kvl::internal::InMemoryStorage::GetInstance()->Reset();
  }
  void TearDown() override {
    // Takes back the process-wide pieces before the base fixture comes down, so that the next test
    // does not find this one's principal factory, identifiers or name prefix.
    kvl::internal::InstallPrincipalFactory(nullptr);
    kvl::internal::ResetDeviceIdentifiers();
    platform::SetMachineWidePrefixForTesting("");
    QisConnectorFixture::TearDown();
  }
  // As a member it is built before SetUp runs, which already writes below its directory, and it is
  // destroyed after TearDown.
  kvl::internal::testing::ScopedKeychain keychain_;
};

// Runs the first step of a sign-in over the library's own facade: the body asks for a profile with
// a sign-in result, the facade answers with a page to show, and the controller hands that page to
// the application.
TEST_F(KvlControllerLibraryTest, ASignInPageReachesTheApplication) {
  kvl::KvlAppLibConfig config{.appId = "TestApp",
                              .appVersion = "1.0",
                              .clientId = testbed::kInstallerClient.id,
                              .clientSecret = testbed::kInstallerClient.secret,
                              .scope = kvl::internal::testing::kScope,
                              .redirectUri = Origin()};
  // Built from the configuration alone, without a scripted facade, so the calls below reach the
  // library itself.
  auto controller = std::make_unique<KvlController>(config);
  EXPECT_FALSE(controller->ConfigurationFailed());
  Seen workflows;
  controller->SetCallbacks(nullptr, [&](uint64_t id) { workflows.Add(id); });
  // The sign-in road's first step, as a profile request asks it.
  const uint64_t id = controller->ExecuteRequest<ProfileApiResult, TypedRequest<ProfileApiResult>>(
      kRequestProfile, nullptr, nullptr, [&](uint64_t self) {
        // The facade takes ownership of what it is given, while the mocked results are shared, so
        // the body hands over a copy.
        auto signin =
            std::make_unique<kvl::internal::WorkflowResult>(*GetMockedWorkflowResults().signinUser);
        auto answer = controller->GetFacade().GetLatestKvlProfile(std::move(signin), 0, 1);
        ASSERT_NE(answer.GetResult(), nullptr);
        auto result = std::make_shared<ProfileApiResult>(answer.GetStatus(),
                                                         answer.GetResult()->profileResult);
        // Stored before the application is told, so that a callback reading the result by id finds
        // it.
        auto request = controller->GetRequestMap().AddResult(self, result);
        // A provisional answer carries a workflow document as its text instead of a profile, and
        // that text is what gets handed out.
        if (answer.GetResult()->responseType == kvl::internal::RESPONSE_PROVISIONAL)
          controller->NotifyWorkflowBeforeData(request, controller->GetWorkflowCallback(),
                                               result->GetResult()->GetText());
      });
  // Starts the body above, which was made before the controller was ready.
  controller->InitializeWorkflows({"de_DE", "Vandry Installer", "2.1"}, false);
  EXPECT_EQ(workflows.WaitFor(1), std::vector<uint64_t>{id});
  EXPECT_EQ(KvlLibContext::GetInstance()->GetRuntimeConfig()->appName, "Vandry Installer");
  bool ok = false;
  auto page = WorkflowEntity::Parse(controller->GetRequestMap().GetLastWorkflow(id), ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(page->GetId(), "pelk_auth_workflow");
  EXPECT_NE(page->GetEntryUrl().find(Origin() + "/qis/authorize/v1?"), std::string::npos)
      << page->GetEntryUrl();
  EXPECT_EQ(controller->GetOpenWorkflowCount(), 1);
  // The status is that of asking, so it is Success although the answer is a page and nobody has
  // signed in yet.
  EXPECT_EQ(controller->GetRequestMap().GetResult<ProfileApiResult>(id)->GetStatus(),
            KvlStatusCode::Success);
  controller.reset();
  EXPECT_EQ(kvl::internal::GetLibraryState(), "SHUTDOWN_STATE");
}

// One sign-in from the first profile to an access token: the sign-in page
// is played by the page driver, and the device token it hands back signs the
// user in.
void SignInRoad(const std::string& origin, testbed::IdentityService& identity) {
  kvl::KvlAppLibConfig config{.appId = "TestApp",
                              .appVersion = "1.0",
                              .clientId = testbed::kInstallerClient.id,
                              .clientSecret = testbed::kInstallerClient.secret,
                              .scope = kvl::internal::testing::kScope,
                              .redirectUri = origin};
  // The calls below follow the order an application uses: register for profile updates, become
  // ready, sign in, pass on the page's two results, ask for an access token. Later steps need what
  // earlier ones left, above all the stored device token.
  auto controller = std::make_unique<KvlController>(config);
  ASSERT_FALSE(controller->ConfigurationFailed());
  Seen data;
  Seen workflows;
  // Called before the controller is ready, so the first profile request waits for
  // InitializeWorkflows; its id is the first one that reaches `data`.
  controller->InitializeProfileUpdates([&](uint64_t id) { data.Add(id); },
                                       [&](uint64_t id) { workflows.Add(id); }, 1000);
  controller->InitializeWorkflows({"de_DE", "Vandry Installer", "2.1"}, false);
  // Nobody is signed in yet.
  const uint64_t initial = data.WaitFor(1).at(0);
  EXPECT_EQ(controller->GetProfile(initial).GetStatus(), KvlStatusCode::ProfileUnavailable);
  EXPECT_EQ(controller->GetCurrentUserGuid(), "");

  const uint64_t signin = controller->SignInWithoutSpinner();
  EXPECT_EQ(workflows.WaitFor(1), std::vector<uint64_t>{signin});
  bool ok = false;
  auto page = WorkflowEntity::Parse(controller->GetWorkflow(signin), ok);
  ASSERT_TRUE(ok);
  // Plays the user's part against the entry address, which yields the device token the page would
  // hand back through its redirect.
  const testbed::SignInPageResult driven = testbed::DriveSignInPage(page->GetEntryUrl());
  ASSERT_FALSE(driven.device_token.empty()) << driven.failure << " " << driven.location;
  EXPECT_TRUE(identity.IsLiveDeviceToken(driven.device_token));

  // Carries the ids, version and type of the page that was handed out, with the device token in
  // the result address. The instance id is what ties a workflow back to the request it was shown
  // for.
  const kvl::internal::WorkflowResult finished(page->GetId(), page->GetInstanceId(),
                                               page->GetVersion(), page->GetType(),
                                               origin + "?device_token=" + driven.device_token);
  // Processes the first of the page's two results: the device token becomes the stored principal,
  // as the checks below show. The sign-in request itself is not continued until the completed
  // result arrives.
  EXPECT_EQ(controller->ProcessAuthorizationResultSync(finished).GetStatus(),
            KvlStatusCode::Success);
  EXPECT_TRUE(controller->HasDeviceToken());
  // The page's device token was issued for the identifier the library uses.
  std::string deviceId;
  EXPECT_EQ(controller->GetQisDeviceId(deviceId), KvlStatusCode::Success);
  const auto principal = controller->GetFacade().GetPrincipal();
  ASSERT_NE(principal.GetResult(), nullptr);
  // The identifier stored with the principal has to equal the one the library reports for this
  // device, otherwise the token would belong to another device.
  EXPECT_EQ(deviceId, principal.GetResult()->identifier);
  const kvl::internal::WorkflowResult completed(page->GetId(), page->GetInstanceId(),
                                                page->GetVersion(), page->GetType(),
                                                origin + "?workflow_completed=true");
  // Takes up the waiting sign-in request again instead of making a new one, so the second data
  // notification carries the id that SignInWithoutSpinner returned.
  controller->ContinueRequestAfterWorkflow(completed);
  const std::vector<uint64_t> notified = data.WaitFor(2);
  EXPECT_EQ(notified.at(1), signin);
  // A usable profile; the user's details come with the access token below.
  EXPECT_EQ(controller->GetProfile(signin).GetStatus(), KvlStatusCode::Success);
  // 3 is the signed-in state. The page that was counted as open when it was handed out is closed
  // again, so the open count below returns to 0.
  EXPECT_EQ(controller->GetAuthState(), 3);
  EXPECT_EQ(controller->GetSequence(), 1);
  EXPECT_EQ(controller->GetOpenWorkflowCount(), 0);

  Seen tokens;
  // This overload starts a request and returns its id; the one below takes that id and reads the
  // answer, once the callback has said it is there.
  const uint64_t token =
      controller->GetQisAccessToken([&](uint64_t id) { tokens.Add(id); }, nullptr, true);
  EXPECT_EQ(tokens.WaitFor(1), std::vector<uint64_t>{token});
  const AccessTokenApiResult answer = controller->GetQisAccessToken(token);
  ASSERT_EQ(answer.GetStatus(), KvlStatusCode::Success);
  ASSERT_NE(answer.GetResult(), nullptr);
  const Json::Value response = ParsedJson(answer.GetResult()->tokenResponse);
  EXPECT_TRUE(response["access_token"].isString());
  // The helper has to find the same token in the raw response text that a JSON parser finds.
  EXPECT_EQ(KvlController::ExtractAccessToken(answer.GetResult()->tokenResponse),
            response["access_token"].asString());
  EXPECT_TRUE(identity.IsLiveAccessToken(response["access_token"].asString()));
  EXPECT_EQ(response["userId"].asString(), testbed::DefaultIdentityUser().userId);
  // Destroyed here on purpose: the callbacks write to Seen objects declared after the controller,
  // which would otherwise be gone before it.
  controller.reset();
}

TEST_F(KvlControllerLibraryTest, ASignInFromThePageToAnAccessToken) {
  // What this clears belongs to the process and not to one controller, so an earlier test's
  // answers could otherwise shape the first profile, which has to be unavailable.
  KvlController::ForgetRememberedAnswersForTesting();
  SignInRoad(Origin(), *identity_);
}

class KvlControllerHelperTest : public KvlControllerLibraryTest {
 protected:
  void TearDown() override {
    // Uninstalled before the base fixture's TearDown, while the helper and the test root it uses
    // still exist.
    kvl::internal::InstallKvluIdentityServices(nullptr);
    KvlControllerLibraryTest::TearDown();
  }
  // Declared in the derived fixture, so it is built after keychain_, whose directories it is
  // given, and destroyed before it.
  kvl::internal::testing::ScopedKvluHelper helper_{keychain_.temp() / "root",
                                                   keychain_.temp().path()};
};

TEST_F(KvlControllerHelperTest, ASignInFromThePageToAnAccessTokenWithTheHelper) {
  KvlController::ForgetRememberedAnswersForTesting();
  SignInRoad(Origin(), *identity_);
  // The finished page's identity went to the helper.
  const auto records = helper_.WaitForRecords(1);
  ASSERT_GE(records.size(), 1u);
  // The argument list is flattened to text, so the option is found at whatever position it was
  // passed.
  EXPECT_NE(records[0]["argv"].toStyledString().find("--updateidentity"), std::string::npos);
}

}  // namespace
}  // namespace talvo::kvlcontroller
