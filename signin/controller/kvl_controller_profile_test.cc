/*
 * Runs a KvlController against a scripted facade and checks how profile answers turn into
 * controller state, stored request results, callbacks, workflow pages and the next planned
 * refresh. A test builds its controller through the fixture, then either hands an answer straight
 * to ProcessV2Profile or calls InitializeWorkflows so that waiting requests run and ask the
 * script. Callback ids, log records and script counters are shared with the controller's own
 * tasks, so tests wait for an effect before they read them. The time scale, library context and
 * storage are process-wide, so the fixture sets them afresh for each test.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/timing.h"
#include "signin/controller/kvl_controller.h"
#include "signin/controller/testing/scripted_kvl_app_lib.h"
#include "signin/foundation/encoding_utils.h"
#include "signin/foundation/json_text.h"
#include "signin/foundation/kvl_lib_context.h"
#include "signin/foundation/signin_logger.h"
#include "signin/foundation/testing/app_config.h"
#include "signin/foundation/testing/signin_recording_log_target.h"
#include "signin/identity/sign_in_path_status.h"
#include "signin/transport/in_memory_storage.h"

namespace talvo::kvlcontroller {
namespace {

using kvl::KvlStatusCode;
using kvl::internal::KvlLibContext;
using kvl::testing::FacadeScript;
using kvl::testing::ScriptedKvlAppLib;
namespace in = kvl::internal;

using Clock = std::chrono::steady_clock;
// 6 * 3600 * 1000: the refresh distance the tests expect when an accepted profile carries a
// refresh interval of 0.
constexpr int64_t kSixHoursMs = 21600000;

// An empty userId gives an empty user text, not an object with an empty id, which stands for an
// answer that names nobody. The text is the workflow page, if any.
std::shared_ptr<kvl::GetKvlProfileResult> Profile(int32_t status, const std::string& userId,
                                                  const std::string& text = "",
                                                  uint64_t refreshInterval = 0) {
  // "u1" gives an object with userId u1 and an email built from the same id. The id is pasted in
  // without escaping, so it must hold no quotes or backslashes.
  const std::string user =
      userId.empty() ? ""
                     : "{\"userId\":\"" + userId + "\",\"email\":\"" + userId + "@mail.test\"}";
  return std::make_shared<kvl::GetKvlProfileResult>(
      text, in::GetKvlProfileResultInternal("", user, 1000, refreshInterval, 0), status,
      kvl::GetKvlStatusCodeCategory());
}

// The status of the call and the status inside the profile are separate values; this sets only the
// first, so a test can let the two differ.
kvl::APIStatusResult<kvl::KvlProfileAnswer> Answer(
    KvlStatusCode status, int32_t type, std::shared_ptr<kvl::GetKvlProfileResult> profile) {
  return {status,
          std::make_shared<kvl::KvlProfileAnswer>(kvl::KvlProfileAnswer{type, std::move(profile)})};
}

// A null result, a text that does not parse and an object without a userId all read as "", so a
// failed expectation shows an empty user instead of a crash.
std::string UserOf(const std::shared_ptr<kvl::GetKvlProfileResult>& result) {
  if (!result)
    return "";
  Json::Value user;
  // JsonCpp accepts a string key only on an object or a null value, so the kind is checked before
  // the lookup below.
  if (!in::ParseJsonText(result->GetInternal().GetUserProfile(), user) || !user.isObject())
    return "";
  return user["userId"].asString();
}

// A text that is no JSON object gives "?", which keeps a broken page apart from "", the table's
// mark for no workflow at all.
std::string WorkflowId(const std::string& text) {
  Json::Value root;
  return in::ParseJsonText(text, root) && root.isObject() ? root["id"].asString() : "?";
}

// Page("notice") carries the id notice and the instance notice-i, so WorkflowId gets notice back
// from whatever text the controller hands out.
std::string Page(const std::string& id) {
  return "{\"type\":\"EMBEDDED_BROWSER_AUTH_WORKFLOW\",\"id\":\"" + id + "\",\"instanceId\":\"" +
         id + "-i\",\"entryUrl\":\"https://pages.test/" + id + "\"}";
}

// Ids called back, by callback.
struct Calls {
  // Runs on whichever thread calls back. Notifying under the lock keeps a waiter from returning,
  // and a local Calls from being destroyed, before notify_all is done.
  void Add(uint64_t id) {
    std::lock_guard lock(mutex);
    ids.push_back(id);
    changed.notify_all();
  }
  // Counts instead of testing for presence, so a callback made twice for one request fails an
  // expectation of 1.
  int For(uint64_t id) {
    std::lock_guard lock(mutex);
    return static_cast<int>(std::count(ids.begin(), ids.end(), id));
  }
  void Clear() {
    std::lock_guard lock(mutex);
    ids.clear();
  }
  // Returns at once if enough ids came in earlier. There is no time limit: a callback that never
  // comes hangs the test.
  void WaitFor(size_t count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return ids.size() >= count; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by the mutex while callbacks may still arrive. Tests read it directly only once the
  // calls they expect are in or the request's run has ended.
  std::vector<uint64_t> ids;
};

class KvlControllerProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nominal times pass at a hundredth of their length: a bound of 30 s ends after 0.3 s.
    platform::Timing::SetScaleForTesting(0.01);
    KvlLibContext::GetInstance()->SetAppConfig(
        in::testing::AppConfigFor(5, "https://intercept.test"));
    // A principal left behind by an earlier test would change the auth state and the type of
    // profile a request asks for.
    in::InMemoryStorage::GetInstance()->Reset();
  }
  void TearDown() override {
    // The callbacks write to own_, data_ and workflows_, which are declared after controller_ and
    // so would be destroyed before it. Ending the controller here keeps them alive for its last
    // tasks.
    controller_.reset();
    platform::Timing::SetScaleForTesting(1);
  }

  // Controller mode 1 reads no stored profile on its own: the tests call the
  // task's body when they want it.
  KvlController& Make(int32_t controllerMode = 1) {
    kvl::internal::SetLibraryState("", true);
    // The context outlives each controller, so a shut-down mark left on it has to go before the
    // next controller starts.
    KvlLibContext::ClearShutdown();
    // Ids start at 1 again with each controller.
    own_.Clear();
    data_.Clear();
    workflows_.Clear();
    kvl::KvlAppLibConfig config;
    config.controllerMode = controllerMode;
    // The facade shares script_ with the test, so answers can still be changed after this call. A
    // test that wants a fresh script must replace script_ before it calls Make.
    controller_ =
        std::make_unique<KvlController>(config, std::make_unique<ScriptedKvlAppLib>(script_));
    controller_->SetCallbacks([this](uint64_t id) { data_.Add(id); },
                              [this](uint64_t id) { workflows_.Add(id); });
    return *controller_;
  }
  // A request of the given kind that never runs on its own; the test hands
  // its answers to ProcessV2Profile.
  std::shared_ptr<Request> Made(RequestDataAPI api = kRequestProfile) {
    // The body is empty, so even a run would ask the facade for nothing. own_ hears only this
    // request's own callback, while data_ hears the controller-wide one, which lets tests tell the
    // two apart.
    const uint64_t id =
        controller_->ExecuteRequest<ProfileApiResult, TypedRequest<ProfileApiResult>>(
            api, [this](uint64_t id) { own_.Add(id); }, nullptr, [](uint64_t) {});
    return controller_->GetRequestMap().FindRequest(id);
  }
  // Returns copies in the order of recording, so a test can count lines while the controller goes
  // on logging.
  std::vector<std::string> Lines(const std::string& component = "KvlController") const {
    std::vector<std::string> lines;
    for (const auto& record : log_->Records())
      if (record.subComponent == component)
        lines.push_back(record.message);
    return lines;
  }
  // The whole message has to match, not a part of it; the result tells nothing about how often or
  // when the line was logged.
  bool Logged(const std::string& line, const std::string& component = "KvlController") const {
    const auto lines = Lines(component);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  in::testing::ScopedLogRecording log_;
  std::shared_ptr<FacadeScript> script_ = std::make_shared<FacadeScript>();
  std::unique_ptr<KvlController> controller_;
  Calls own_;
  Calls data_;
  Calls workflows_;
};

// How far the planned refresh lies from now, in nominal milliseconds; -1
// disabled, -2 never planned.
int64_t RefreshPlan(KvlController& controller) {
  // Two values of the deadline are marks and not times, and have to be sorted out before the
  // subtraction: with max() it could overflow.
  const Clock::time_point deadline = controller.GetRefreshDeadline();
  if (deadline == Clock::time_point::max())
    return -1;
  if (deadline == Clock::time_point{})
    return -2;
  // Undoes the time scale: a refresh due in 72000 real ms at scale 0.01 is 7200000 nominal ms
  // away. The test's own delay grows in the same way, 5 real ms counting as 500.
  const double real = std::chrono::duration<double, std::milli>(deadline - Clock::now()).count();
  return static_cast<int64_t>(real / platform::Timing::Scale());
}

// Each row builds a new controller, brings it into the preset state, feeds it a single answer and
// then checks everything that answer may touch.
TEST_F(KvlControllerProfileTest, AnswersByResponseType) {
  // kStored loads a stored profile through GetCachedProfile. kSignedIn first feeds an accepted
  // answer for u0, so that the row's own answer is no longer the initial one.
  enum Preset { kNothing, kStored, kSignedIn };
  struct Case {
    const char* name;
    Preset preset;
    // Puts a device token into the storage before the answer is processed. With it, a provisional
    // answer ends in auth state 3 instead of 1.
    bool principal;
    RequestDataAPI api;
    // What the facade call itself returned. In the failure rows the profile carries a number of
    // its own, such as 102 beside NetworkError.
    KvlStatusCode call;
    int32_t type;
    std::shared_ptr<kvl::GetKvlProfileResult> profile;
    // Expected:
    KvlStatusCode current;
    std::string currentUser;
    // In the rows, 2 goes with a stored profile taken after a failure and 3 with a signed-in user
    // or a principal. 1 is the signed-out state, which the invalid device token row reaches
    // although u0 stays the current result.
    int32_t authState;
    // 0 until a profile is accepted, then 1. The recurring check task is expected exactly when
    // this is 1.
    int32_t sequence;
    // The request's own outcome, which may differ from the controller's: a failed refresh stores
    // NetworkError here while the current status stays Success.
    KvlStatusCode stored;
    // Kept apart from controllerData because the two do not go together: an initial failure with
    // nothing stored reaches the controller-wide callback but not the request's own.
    int ownData;
    int controllerData;
    std::string workflow;  // id of the workflow handed out, "" none
    int64_t refresh;       // nominal ms from now; -1 disabled, -2 never planned
    // An answer that forces a check with cause 1 has it run on the recurring
    // check at once: the test waits for it, and sees the cause spent, the
    // user signed out locally and the token invalidated.
    bool forcesInvalidation;
  };
  const KvlStatusCode ok = KvlStatusCode::Success;
  // The first row sends an interval of 7200000 and expects the refresh that far ahead; the second
  // sends none and expects six hours. The sign-out rows and the provisional ones expect the
  // refresh to be disabled, and rows that end at sequence 0 after a failure or sign-in never plan
  // one.
  const Case cases[] = {
      {"initial profile", kNothing, false, kRequestProfile, ok, in::RESPONSE_INITIAL,
       Profile(0, "u1", "", 7200000), ok, "u1", 3, 1, ok, 1, 1, "", 7200000, false},
      {"initial with a page", kNothing, false, kRequestProfile, ok, in::RESPONSE_UPDATE,
       Profile(0, "u1", Page("notice")), ok, "u1", 3, 1, ok, 1, 1, "notice", kSixHoursMs, false},
      {"known status without a profile", kNothing, false, kRequestProfile, ok, in::RESPONSE_INITIAL,
       nullptr, ok, "", 1, 1, ok, 1, 1, "", kSixHoursMs, false},
      {"initial failure, nothing stored", kNothing, false, kRequestProfile,
       KvlStatusCode::NetworkError, in::RESPONSE_UNDEFINED, Profile(102, ""),
       KvlStatusCode::ProfileUnavailable, "", 1, 0, KvlStatusCode::ProfileUnavailable, 0, 1, "", -2,
       false},
      {"initial failure, a stored profile", kStored, false, kRequestProfile,
       KvlStatusCode::NetworkError, in::RESPONSE_UNDEFINED, Profile(102, ""), ok, "stored", 2, 1,
       ok, 1, 1, "", kSixHoursMs, false},
      {"subsequent failure on a refresh", kSignedIn, false, kRequestProfileRefresh,
       KvlStatusCode::NetworkError, in::RESPONSE_UNDEFINED, Profile(102, ""), ok, "u0", 3, 1,
       KvlStatusCode::NetworkError, 0, 0, "", kSixHoursMs, false},
      {"subsequent invalid device token", kSignedIn, false, kRequestProfile,
       KvlStatusCode::InvalidDeviceToken, in::RESPONSE_UNDEFINED, Profile(220, ""), ok, "u0", 1, 1,
       KvlStatusCode::InvalidDeviceToken, 0, 0, "SERVER_ERROR_RESIDUAL", kSixHoursMs, true},
      {"subsequent proxy failure", kSignedIn, false, kRequestProfile,
       KvlStatusCode::ProxyAuthenticationRequired, in::RESPONSE_UNDEFINED, Profile(103, ""), ok,
       "u0", 3, 1, ok, 0, 0, "PROXY_AUTH_REQUIRED_SYSTEM_PREF_RESIDUAL", kSixHoursMs, false},
      {"sign-in, initial sequence", kNothing, false, kRequestProfile, ok, in::RESPONSE_SIGNIN,
       Profile(0, "u2"), KvlStatusCode::ProfileUnavailable, "u2", 3, 0,
       KvlStatusCode::ProfileUnavailable, 0, 1, "", -2, false},
      {"sign-in, initial sequence, a stored profile", kStored, false, kRequestProfile, ok,
       in::RESPONSE_SIGNIN, Profile(0, "u2"), ok, "u2", 3, 1, ok, 1, 1, "", kSixHoursMs, false},
      {"sign-in, subsequent", kSignedIn, false, kRequestProfile, ok, in::RESPONSE_SIGNIN,
       Profile(0, "u2"), ok, "u2", 3, 1, KvlStatusCode::ProfileSignin, 1, 1, "", kSixHoursMs,
       false},
      {"sign-out, nobody signed in", kNothing, false, kRequestProfile, ok, in::RESPONSE_SIGNOUT,
       Profile(0, ""), KvlStatusCode::ProfileResultPending, "", 1, 0, KvlStatusCode::ProfileSignout,
       0, 0, "", -1, false},
      {"sign-out quit", kSignedIn, false, kRequestProfile, ok, in::RESPONSE_SIGNOUTQUIT,
       Profile(0, ""), KvlStatusCode::ProfileDenied, "", 1, 1, KvlStatusCode::ProfileDenied, 1, 1,
       "", -1, false},
      {"provisional without a page", kNothing, false, kRequestProfile, ok, in::RESPONSE_PROVISIONAL,
       Profile(0, ""), ok, "", 1, 0, ok, 0, 0, "BROWSER_NAV_ERROR", -1, false},
      {"provisional with a principal", kNothing, true, kRequestProfile, ok,
       in::RESPONSE_PROVISIONAL, Profile(0, "", Page("signin")), ok, "", 3, 0, ok, 0, 0, "signin",
       -1, false},
      {"silent with a page", kSignedIn, false, kRequestProfile, ok, in::RESPONSE_SILENT,
       Profile(0, "other", Page("silent")), ok, "u0", 3, 1, ok, 0, 0, "silent", kSixHoursMs, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Otherwise a line logged for an earlier row could satisfy the log check of this one.
    log_->Clear();
    // The script counts token invalidations, and the checks below need that count to start at 0.
    script_ = std::make_shared<FacadeScript>();
    KvlController& controller = Make();
    // Drops the principal that an earlier row may have stored.
    in::InMemoryStorage::GetInstance()->Reset();
    if (c.preset == kStored) {
      script_->cachedProfile = {ok, Profile(0, "stored")};
      controller.GetCachedProfile();
    } else if (c.preset == kSignedIn) {
      // This request takes id 1, so the one under test gets id 2. The callback counts are taken by
      // id, and the preset's own callbacks do not mix in.
      auto first = Made();
      controller.ProcessV2Profile(first->GetId(), ProfileApiResult(ok, Profile(0, "u0")),
                                  in::RESPONSE_INITIAL);
    }
    if (c.principal)
      in::InMemoryStorage::GetInstance()->SetPrincipal("device-token");
    auto request = Made(c.api);
    const uint64_t id = request->GetId();
    controller.ProcessV2Profile(id, ProfileApiResult(c.call, c.profile), c.type);
    // Signing out invalidates the token as well, so those two types expect one invalidation
    // without a forced check.
    const int invalidations =
        c.forcesInvalidation || c.type == in::RESPONSE_SIGNOUT || c.type == in::RESPONSE_SIGNOUTQUIT
            ? 1
            : 0;
    // The check's pass holds the check lock from the invalidation until it
    // has spent the cause, which the read of the cause below waits for.
    script_->WaitUntil([&](FacadeScript& s) { return s.tokenInvalidations >= invalidations; });
    EXPECT_EQ(controller.GetCheckCause(), in::kAuthCheckNone);
    // Auth state 3 in the line is the state the check found; the row itself ends in state 1, after
    // the local sign-out.
    EXPECT_EQ(Logged("HandleTriggeredStateChange: state trigger: 1, auth state: 3"),
              c.forcesInvalidation);

    EXPECT_EQ(controller.GetCurrentStatus(), c.current);
    EXPECT_EQ(UserOf(controller.GetCurrentResult()), c.currentUser);
    EXPECT_EQ(controller.GetAuthState(), c.authState);
    EXPECT_EQ(controller.GetSequence(), c.sequence);
    EXPECT_EQ(controller.GetRequestMap().GetResult<ProfileApiResult>(id)->GetStatus(), c.stored);
    EXPECT_EQ(own_.For(id), c.ownData);
    EXPECT_EQ(data_.For(id), c.controllerData);
    const auto texts = request->GetWorkflowTexts();
    // The last text counts, as the latest page is the one a caller would be shown.
    EXPECT_EQ(texts.empty() ? "" : WorkflowId(texts.back()), c.workflow);
    EXPECT_EQ(workflows_.For(id), c.workflow.empty() ? 0 : 1);
    const int64_t plan = RefreshPlan(controller);
    if (c.refresh >= 0) {
      // Planned just now: at most a minute (nominal) of the test's own time.
      EXPECT_LE(plan, c.refresh);
      // At scale 0.01 the nominal minute leaves 600 real ms between the planning and this reading.
      EXPECT_GT(plan, c.refresh - 60000);
    } else {
      // The marks -1 and -2 do not move with time, so they have to match exactly.
      EXPECT_EQ(plan, c.refresh);
    }
    EXPECT_EQ(controller.HasRecurringCheckTask(), c.sequence == 1);
    // The wait above is content with at least this many; here one too many fails the row.
    script_->Update([&](FacadeScript& s) { EXPECT_EQ(s.tokenInvalidations, invalidations); });
    // Make builds the new controller before the assignment destroys the old one. Without this
    // reset two controllers would be alive at once and the old one could still report into the
    // cleared lists.
    controller_.reset();
  }
}

// An answer of 110 brings no profile of its own, so processing has to wait for the controller's
// own read of the stored one and then take that as a success.
TEST_F(KvlControllerProfileTest, NoContentWaitsForTheStoredProfileRead) {
  // Full time: the 30 s bound stays far above the test's own steps, and the
  // wait ends on the stored profile's arrival.
  platform::Timing::SetScaleForTesting(1);
  script_->cachedProfile = {KvlStatusCode::Success, Profile(0, "stored")};
  // Has to be set before Make, since a controller in mode 0 starts the read on its own.
  script_->holdCachedProfile = true;
  KvlController& controller = Make(0);
  script_->WaitUntil([](FacadeScript& s) { return s.cachedProfileCalls == 1; });
  auto request = Made();
  // ProcessV2Profile blocks until the stored profile is there, and this thread is the one that
  // lets it through.
  std::thread processing([&] {
    controller.ProcessV2Profile(request->GetId(),
                                ProfileApiResult(static_cast<KvlStatusCode>(110), Profile(110, "")),
                                in::RESPONSE_UNDEFINED);
  });
  // Let the stored profile arrive once the processing waits for it.
  while (!Logged("ProcessV2Profile: waiting for cache population"))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  script_->ReleaseCachedProfile();
  // Everything checked below is written by that thread, so it has to end first.
  processing.join();
  EXPECT_TRUE(Logged("ProcessV2Profile: cache populated after waiting"));
  EXPECT_EQ(controller.GetCurrentStatus(), KvlStatusCode::Success);
  EXPECT_EQ(controller.GetSequence(), 1);
  EXPECT_EQ(controller.GetRequestMap().GetResult<ProfileApiResult>(request->GetId())->GetStatus(),
            KvlStatusCode::Success);
  EXPECT_EQ(data_.For(request->GetId()), 1);
}

// The other end of the same wait: the stored profile stays held, the bound runs out and the
// request ends as unavailable. This can run on the test's own thread because the call returns
// without help.
TEST_F(KvlControllerProfileTest, NoContentWaitsAtMostItsBound) {
  script_->cachedProfile = {KvlStatusCode::Success, Profile(0, "stored")};
  script_->holdCachedProfile = true;  // never arrives on its own
  KvlController& controller = Make(0);
  auto request = Made();
  controller.ProcessV2Profile(request->GetId(),
                              ProfileApiResult(static_cast<KvlStatusCode>(110), Profile(110, "")),
                              in::RESPONSE_UNDEFINED);
  EXPECT_TRUE(Logged("ProcessV2Profile: cache not populated"));
  EXPECT_EQ(controller.GetCurrentStatus(), KvlStatusCode::ProfileUnavailable);
  EXPECT_EQ(data_.For(request->GetId()), 1);
  // Same split as in the table's row for an initial failure with nothing stored: only the
  // controller-wide callback is made.
  EXPECT_EQ(own_.For(request->GetId()), 0);
}

// Which stored profiles GetCachedProfile takes, judged by their status, their interval and whether
// a fresh profile got there first.
TEST_F(KvlControllerProfileTest, StoredProfiles) {
  struct Case {
    const char* name;
    KvlStatusCode stored;
    uint64_t refreshInterval;
    bool acceptedBefore;
    KvlStatusCode current;
    int64_t interval;
  };
  // A locale reconfigure counts as Success and keeps its interval, while an expired profile is
  // taken with its status unchanged. NetworkError leaves the controller pending. After a fresh
  // profile the stored one is ignored, interval included, so that row expects 0 and not 3600000.
  const Case cases[] = {
      {"locale reconfigure", KvlStatusCode::ProfileLocaleReconfigure, 3600000, false,
       KvlStatusCode::Success, 3600000},
      {"outside the known set", KvlStatusCode::NetworkError, 3600000, false,
       KvlStatusCode::ProfileResultPending, kSixHoursMs},
      {"no refresh interval", KvlStatusCode::ProfileExpired, 0, false,
       KvlStatusCode::ProfileExpired, kSixHoursMs},
      {"a profile accepted first", KvlStatusCode::ProfileExpired, 3600000, true,
       KvlStatusCode::Success, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script_ = std::make_shared<FacadeScript>();
    // The profile's inner status follows the outer one, so the two agree in every row.
    script_->cachedProfile = {
        c.stored, Profile(static_cast<int32_t>(c.stored), "stored", "", c.refreshInterval)};
    KvlController& controller = Make();
    if (c.acceptedBefore) {
      controller.ProcessV2Profile(Made()->GetId(),
                                  ProfileApiResult(KvlStatusCode::Success, Profile(0, "fresh")),
                                  in::RESPONSE_INITIAL);
    }
    controller.GetCachedProfile();
    EXPECT_EQ(controller.GetCurrentStatus(), c.current);
    EXPECT_EQ(controller.GetRefreshInterval(), c.interval);
    // Pending is the status of a controller that has taken nothing yet, so here it means that the
    // stored profile was turned down.
    const bool taken = c.current != KvlStatusCode::ProfileResultPending;
    EXPECT_EQ(UserOf(controller.GetCurrentResult()),
              c.acceptedBefore ? "fresh" : (taken ? "stored" : ""));
    controller_.reset();
  }
}

// Profile updates may be asked for before InitializeWorkflows: the call hands back a pending
// result, and the initial request stays queued until the controller is ready.
TEST_F(KvlControllerProfileTest, ProfileUpdatesStartedBeforeTheControllerIsReady) {
  script_->holdCachedProfile = true;  // the stored profile never arrives in time
  script_->latestProfile = [](std::unique_ptr<kvl::WorkflowResult>, int32_t, int32_t) {
    return Answer(KvlStatusCode::Success, in::RESPONSE_INITIAL, Profile(0, "u1"));
  };
  KvlController& controller = Make(0);
  Calls data;
  const ProfileApiResult initial =
      controller.InitializeProfileUpdates([&](uint64_t id) { data.Add(id); }, nullptr, 5000);
  EXPECT_EQ(initial.GetStatus(), KvlStatusCode::ProfileResultPending);
  // Even a pending result carries an object, so a caller may read it without a null check.
  ASSERT_NE(initial.GetResult(), nullptr);
  EXPECT_TRUE(Logged("InitializeProfileUpdates: invoked and running in headless mode"));
  EXPECT_TRUE(Logged("LogCurrentUser: CachedNotValidated UserID=0"));
  // The initial request waits for readiness.
  auto request = controller.GetRequestMap().FindRequest(1);
  ASSERT_NE(request, nullptr);
  // The request exists but has not run, which is why the facade has not been asked either.
  EXPECT_EQ(request->GetRunCount(), 0);
  EXPECT_TRUE(script_->profileCalls.empty());

  // Makes the controller ready, which lets the waiting request run.
  controller.InitializeWorkflows({"de_DE", "App", "2.1"}, false);
  data.WaitFor(1);
  EXPECT_EQ(data.ids, std::vector<uint64_t>{1});
  ASSERT_EQ(script_->profileCalls.size(), 1u);
  // No principal is stored, so the request asks with type 1; the next test stores one and expects
  // 0. The sequence is still 0 because no profile was accepted before.
  EXPECT_EQ(script_->profileCalls[0].type, 1);
  EXPECT_EQ(script_->profileCalls[0].sequence, 0);
  EXPECT_EQ(controller.GetCurrentStatus(), KvlStatusCode::Success);
}

TEST_F(KvlControllerProfileTest, InitialProfileWithAPrincipalAsksForTheSignedInProfile) {
  in::InMemoryStorage::GetInstance()->SetPrincipal("device-token");
  script_->latestProfile = [](std::unique_ptr<kvl::WorkflowResult>, int32_t, int32_t) {
    return Answer(KvlStatusCode::Success, in::RESPONSE_INITIAL, Profile(0, "u1"));
  };
  KvlController& controller = Make();
  controller.InitializeWorkflows({"de_DE", "App", "2.1"}, false);
  const uint64_t id = controller.GetInitialProfile();
  data_.WaitFor(1);
  ASSERT_EQ(script_->profileCalls.size(), 1u);
  EXPECT_EQ(script_->profileCalls[0].type, 0);
  // No workflow result was attached, so the facade gets an empty id.
  EXPECT_EQ(script_->profileCalls[0].resultId, "");
  EXPECT_EQ(controller.GetAuthState(), 3);
  EXPECT_EQ(data_.ids, std::vector<uint64_t>{id});
}

// One sign-in request over three runs: the first gets the page, the second has no principal and
// asks nothing, and the third sends the attached result and receives the new user.
TEST_F(KvlControllerProfileTest, SignInRequests) {
  // The last argument is the requested type: 1 is answered with the sign-in page, anything else
  // with the signed-in profile.
  script_->latestProfile = [](std::unique_ptr<kvl::WorkflowResult>, int32_t, int32_t type) {
    return type == 1 ? Answer(KvlStatusCode::Success, in::RESPONSE_PROVISIONAL,
                              Profile(0, "", Page("signin")))
                     : Answer(KvlStatusCode::Success, in::RESPONSE_SIGNIN, Profile(0, "u2"));
  };
  KvlController& controller = Make();
  // Signs u1 in first, so that the sign-in below starts in auth state 3. That is logged as odd,
  // yet the request still goes ahead.
  controller.ProcessV2Profile(Made()->GetId(),
                              ProfileApiResult(KvlStatusCode::Success, Profile(0, "u1")),
                              in::RESPONSE_INITIAL);
  ASSERT_EQ(controller.GetAuthState(), 3);
  controller.InitializeWorkflows({"de_DE", "App", "2.1"}, false);
  const uint64_t id = controller.SignInWithoutSpinner();
  workflows_.WaitFor(1);
  EXPECT_TRUE(Logged("SignInInternal: SignIn before SignOut?"));
  ASSERT_EQ(script_->profileCalls.size(), 1u);
  EXPECT_EQ(script_->profileCalls[0].resultId, "signin_user");
  EXPECT_EQ(script_->profileCalls[0].resultUrl,
            "kvl_lib://workflow_result?trigger_code=signin_menu_click");
  EXPECT_EQ(script_->profileCalls[0].type, 1);
  // u1's profile was accepted already, so this is no longer the initial sequence.
  EXPECT_EQ(script_->profileCalls[0].sequence, 1);
  EXPECT_EQ(workflows_.ids, std::vector<uint64_t>{id});

  // Run again without a principal: nothing asked; with one: the signed-in
  // profile, with the result attached in between.
  auto request = controller.GetRequestMap().FindRequest(id);
  controller.RunRequestAgain(request, false);
  request->WaitForLastRun();
  EXPECT_EQ(script_->profileCalls.size(), 1u);
  in::InMemoryStorage::GetInstance()->SetPrincipal("device-token");
  // Has to be attached before the run starts, because the run takes it along to the facade.
  request->AttachWorkflowResult(std::make_unique<kvl::WorkflowResult>(
      "pelk_auth_workflow", "i", "1", "EMBEDDED_BROWSER_AUTH_WORKFLOW", "https://x.test/?d=1"));
  controller.RunRequestAgain(request, false);
  request->WaitForLastRun();
  ASSERT_EQ(script_->profileCalls.size(), 2u);
  EXPECT_EQ(script_->profileCalls[1].resultId, "pelk_auth_workflow");
  EXPECT_EQ(script_->profileCalls[1].type, 0);
  // The run consumed the result, so a further run would not send it twice.
  EXPECT_EQ(request->TakeWorkflowResult(), nullptr);
  // u2 follows an accepted profile, so the stored status is ProfileSignin, as in the table's row
  // for a subsequent sign-in.
  EXPECT_EQ(controller.GetRequestMap().GetResult<ProfileApiResult>(id)->GetStatus(),
            KvlStatusCode::ProfileSignin);
}

// The first run sends the workflow result it was given, with type 1 in both auth states. The
// second has no result left, and its type follows the auth state: 0 when signed in, 1 when not.
TEST_F(KvlControllerProfileTest, RefreshRequests) {
  for (const int32_t authState : {1, 3}) {
    SCOPED_TRACE(authState);
    script_ = std::make_shared<FacadeScript>();
    // A silent answer leaves the auth state alone, so the second run still sees the state set up
    // here.
    script_->latestProfile = [](std::unique_ptr<kvl::WorkflowResult>, int32_t, int32_t) {
      return Answer(KvlStatusCode::Success, in::RESPONSE_SILENT, Profile(0, ""));
    };
    KvlController& controller = Make();
    if (authState == 3)
      controller.ProcessV2Profile(Made()->GetId(),
                                  ProfileApiResult(KvlStatusCode::Success, Profile(0, "u1")),
                                  in::RESPONSE_INITIAL);
    controller.InitializeWorkflows({"de_DE", "App", "2.1"}, false);
    const auto initial = std::make_shared<const kvl::WorkflowResult>(
        "device_token_added", "device_token_added", "1", "MOCKED_WORKFLOW",
        "kvl_lib://workflow_result?error_code=device_token_added");
    const uint64_t id = controller.GetRefreshProfile(initial, 1);
    auto request = controller.GetRequestMap().FindRequest(id);
    request->WaitForLastRun();
    ASSERT_EQ(script_->profileCalls.size(), 1u);
    EXPECT_EQ(script_->profileCalls[0].resultId, "device_token_added");
    EXPECT_EQ(script_->profileCalls[0].type, 1);
    // The caller shares this result, so the request must send a copy and leave the original
    // intact.
    EXPECT_EQ(initial->GetResultUrl(), "kvl_lib://workflow_result?error_code=device_token_added");

    controller.RunRequestAgain(request, false);
    request->WaitForLastRun();
    ASSERT_EQ(script_->profileCalls.size(), 2u);
    EXPECT_EQ(script_->profileCalls[1].resultId, "");
    EXPECT_EQ(script_->profileCalls[1].type, authState == 3 ? 0 : 1);
    controller_.reset();
  }
}

// A success without a pointer makes the conversion throw. On a request's task the exception must
// stay within that request, which then keeps its pending result.
TEST_F(KvlControllerProfileTest, AnAnswerWithoutAPointerEndsOnlyItsRequest) {
  KvlController& controller = Make();
  EXPECT_THROW(controller.ConvertFromKvlProfileResultInternal({KvlStatusCode::Success, nullptr}),
               std::runtime_error);
  EXPECT_TRUE(Logged("ConvertFromKvlProfileResultInternal: Fatal Error - Bad input data"));
  // The scripted facade answers 503 without a pointer when nothing is scripted.
  controller.InitializeWorkflows({"de_DE", "App", "2.1"}, false);
  const uint64_t id = controller.GetInitialProfile();
  // No data callback is made for this request, so the end of its run is the only thing to wait
  // for.
  controller.GetRequestMap().FindRequest(id)->WaitForLastRun();
  EXPECT_EQ(controller.GetRequestMap().GetResult<ProfileApiResult>(id)->GetStatus(),
            KvlStatusCode::ProfileResultPending);
  EXPECT_EQ(data_.ids.size(), 0u);
}

TEST_F(KvlControllerProfileTest, RecurringChecksStartOnceAndForcedChecks) {
  KvlController& controller = Make();
  // Causes are recorded; no check runs yet to take them up.
  controller.ForceProfileRefresh(in::kAuthCheckDeviceTokenRemoved, 0);
  EXPECT_EQ(controller.GetCheckCause(), in::kAuthCheckDeviceTokenRemoved);
  // A delay of 0 makes the check due at once.
  EXPECT_LE(controller.GetCheckDeadline(), Clock::now());
  controller.HandleSSOEvent(in::kAuthCheckDeviceTokenAdded);
  // The later cause replaces the recorded one; causes do not queue up.
  EXPECT_EQ(controller.GetCheckCause(), in::kAuthCheckDeviceTokenAdded);
  EXPECT_TRUE(Logged("HandleSSOEvent: cause: 3", "InternalAdhocRequest"));
  controller.ForceProfileRefresh(in::kAuthCheckDeviceTokenInvalidated, 60);
  const double ahead =
      std::chrono::duration<double>(controller.GetCheckDeadline() - Clock::now()).count();
  EXPECT_GT(ahead, 0);
  // The delay is in nominal seconds: 60 of them are 0.6 real seconds at scale 0.01.
  EXPECT_LE(ahead, 60 * platform::Timing::Scale());

  controller.StartRecurringAuthAndProfileChecks();
  EXPECT_TRUE(controller.HasRecurringCheckTask());
  // Starting the checks leaves the profile refresh disabled; only an accepted profile or
  // EnableProfileRefresh plans one.
  EXPECT_EQ(RefreshPlan(controller), -1);
  EXPECT_EQ(controller.GetCheckInterval(), 1800000);
  controller.StartRecurringAuthAndProfileChecks();
  EXPECT_TRUE(Logged("StartRecurringAuthAndProfileChecks: invoked already"));
  const std::vector<std::string> lines = Lines();
  // Compares whole lines, so the second call's "invoked already" does not count here.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       std::string("StartRecurringAuthAndProfileChecks: invoked")),
            1);
  // Enabled for right now and disabled straight after: the later call has to win.
  controller.EnableProfileRefresh(Clock::now());
  controller.DisableProfileRefresh();
  EXPECT_EQ(RefreshPlan(controller), -1);

  // A detached forced check, waited for through its effect (due in an hour:
  // the check leaves it recorded until then).
  controller.AsyncForceProfileRefresh(in::kAuthCheckDeviceTokenRemoved, 3600);
  // At this scale the hour is 36 real seconds, long enough for the loop to see the cause before a
  // check takes it up.
  while (controller.GetCheckCause() != in::kAuthCheckDeviceTokenRemoved)
    std::this_thread::yield();

  // During shut-down nothing changes any more.
  controller.InitializeWorkflows({"de_DE", "App", "2.1"}, false);
  // Written on the request's task and read by the test, hence atomic.
  std::atomic<int32_t> causeAfter{0};
  controller.ExecuteRequest<ProfileApiResult, TypedRequest<ProfileApiResult>>(
      kRequestProfile, nullptr, nullptr, [&](uint64_t) {
        // Holds the body back until the controller's destruction cancels the facade, so the calls
        // below fall into the shut-down.
        script_->WaitForCancel();
        controller.ForceProfileRefresh(in::kAuthCheckDeviceTokenAdded, 0);
        controller.AsyncForceProfileRefresh(in::kAuthCheckDeviceTokenAdded, 0);
        causeAfter = controller.GetCheckCause();
      });
  // The destructor has to wait for the request's task: the body still uses the controller, and its
  // finding is read right after.
  controller_.reset();
  EXPECT_EQ(causeAfter.load(), in::kAuthCheckDeviceTokenRemoved);
}

// A user id must not reach the log in plain text; the SHA-1 digest of it stands in the line
// instead.
TEST_F(KvlControllerProfileTest, TheUserIsLoggedAsADigest) {
  KvlController& controller = Make();
  controller.ProcessV2Profile(Made()->GetId(),
                              ProfileApiResult(KvlStatusCode::Success, Profile(0, "user-4711")),
                              in::RESPONSE_INITIAL);
  std::string digest;
  ASSERT_TRUE(in::GetHashOfString(in::kHashSha1, "user-4711", digest));
  EXPECT_TRUE(Logged("LogCurrentUser: Initial UserID=" + digest));
  // Goes through the records of every component, not just the controller's, so a plain id logged
  // elsewhere fails too.
  for (const auto& record : log_->Records())
    EXPECT_EQ(record.message.find("user-4711"), std::string::npos) << record.message;
}

// The result has to be stored before the callback is made, and the callback must not run under a
// lock that GetResult needs. Otherwise it would read a stale status or hang.
TEST_F(KvlControllerProfileTest, ADataCallbackMayReadItsResult) {
  script_->latestProfile = [](std::unique_ptr<kvl::WorkflowResult>, int32_t, int32_t) {
    return Answer(KvlStatusCode::Success, in::RESPONSE_INITIAL, Profile(0, "u1"));
  };
  KvlController& controller = Make();
  Calls read;
  // Replaces the callbacks that Make installed, so data_ hears nothing in this test.
  controller.SetCallbacks(
      [&](uint64_t id) {
        // As the installer's wrapper does, on the request's task.
        const auto result = controller.GetRequestMap().GetResult<ProfileApiResult>(id);
        read.Add(static_cast<uint64_t>(result->GetStatus()));
      },
      nullptr);
  controller.InitializeWorkflows({"de_DE", "App", "2.1"}, false);
  controller.GetInitialProfile();
  read.WaitFor(1);
  // Success has the value 0, so a single 0 means one callback that found the finished result.
  EXPECT_EQ(read.ids, std::vector<uint64_t>{0});
}

// 7 and -1 lie outside the known response types and share the name of 9, so an unknown number
// still gets a usable name.
TEST(KvlControllerNamesTest, ResponseTypesAndProfileStatuses) {
  const std::pair<int32_t, const char*> types[] = {
      {0, "RESPONSE_PROVISIONAL"}, {1, "RESPONSE_INITIAL"},   {2, "RESPONSE_UPDATE"},
      {3, "RESPONSE_SILENT"},      {4, "RESPONSE_SIGNIN"},    {5, "RESPONSE_SIGNOUT"},
      {6, "RESPONSE_SIGNOUTQUIT"}, {9, "RESPONSE_UNDEFINED"}, {7, "RESPONSE_UNDEFINED"},
      {-1, "RESPONSE_UNDEFINED"}};
  for (const auto& [type, name] : types)
    EXPECT_STREQ(KvlController::GetResponseTypeName(type), name) << type;
  // 405 lies between named statuses and has no name itself, so a plain range check from 402 to 408
  // would not do.
  const std::pair<int32_t, const char*> statuses[] = {
      {0, "PROFILE_AVAILABLE"},        {402, "PROFILE_EXPIRED"},
      {403, "PROFILE_UNAVAILABLE"},    {404, "PROFILE_DENIED"},
      {405, "INVALID_PROFILE_STATUS"}, {406, "PROFILE_LOCALE_RECONFIGURE"},
      {407, "PROFILE_SIGNIN"},         {408, "PROFILE_SIGNOUT"},
      {1, "INVALID_PROFILE_STATUS"}};
  for (const auto& [status, name] : statuses)
    EXPECT_STREQ(KvlController::GetProfileStatusName(status), name) << status;
}

}  // namespace
}  // namespace talvo::kvlcontroller
