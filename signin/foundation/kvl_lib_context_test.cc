#include "signin/foundation/kvl_lib_context.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>

#include "signin/foundation/kvl_constants.h"
#include "signin/foundation/kvl_ingest_config.h"
#include "signin/foundation/kvl_ingest_manager.h"
#include "signin/foundation/library_ingest.h"
#include "signin/foundation/secure_clock.h"
#include "signin/foundation/session_id.h"
#include "signin/foundation/signin_os_utils.h"
#include "signin/foundation/testing/app_config.h"
#include "signin/foundation/transport_services.h"
#include "signin/foundation/unique_id.h"

namespace talvo::kvl::internal {

// The transport layer's storage manager is not part of this library; the
// tests stand in a small one of their own.
class StorageManager {
 public:
  // The class stays outside the unnamed namespace because StorageManagerPtr points to the type of
  // this name in talvo::kvl::internal; inside, it would be a different type.
  explicit StorageManager(bool virtualEnvironment) : virtualEnvironment(virtualEnvironment) {}
  const bool virtualEnvironment;
};

namespace {

// Answers from public fields that a test may change between calls. Status 0 means success, but for
// CreateUuid only 1 means failure. Counters go up before a status or throw takes effect, so failed
// queries count too.
class FakeOSUtils : public OSUtils::Double {
 public:
  // Registration lasts as long as the object, and destruction clears the slot, so a test keeps one
  // instance alive while the context may query it.
  FakeOSUtils() { OSUtils::SetDoubleForTesting(this); }
  ~FakeOSUtils() override { OSUtils::SetDoubleForTesting(nullptr); }

  int32_t GetMachineName(std::string& text) override {
    ++machineNameCalls;
    if (machineNameThrows)
      throw std::runtime_error("no host");
    text = machineName;
    return 0;
  }
  int32_t GetOsUserIdHash(std::string& text) override {
    ++osUserCalls;
    if (osUserStatus == 0)
      text = osUserHash;
    return osUserStatus;
  }
  int32_t ReadSyncAuthPreference(bool& flag) override {
    ++syncAuthCalls;
    flag = false;
    if (syncAuthStatus == 0)
      flag = syncAuth;
    return syncAuthStatus;
  }
  int32_t DetectVirtualEnvironment(bool& flag) override {
    ++virtualCalls;
    if (virtualStatus == 0)
      flag = virtualEnvironment;
    return virtualStatus;
  }
  int32_t CreateUuid(std::string& text) override {
    if (uuidStatus != 1)
      text = uuid;
    return uuidStatus;
  }

  std::string machineName = "host-1";
  bool machineNameThrows = false;
  int machineNameCalls = 0;
  int32_t osUserStatus = 0;
  std::string osUserHash = std::string(64, 'a');
  int osUserCalls = 0;
  int32_t syncAuthStatus = 0;
  bool syncAuth = true;
  int syncAuthCalls = 0;
  int32_t virtualStatus = 0;
  bool virtualEnvironment = false;
  int virtualCalls = 0;
  int32_t uuidStatus = 1;
  std::string uuid;
};

KvlLibContext& Context() {
  return *KvlLibContext::GetInstance();
}

TEST(LibraryStateTest, FollowsConfigurationAndShutdown) {
  EXPECT_EQ(GetLibraryState(), "");
  EXPECT_EQ(Context().GetAppConfig(), nullptr);
  EXPECT_EQ(Context().GetRuntimeConfig(), nullptr);

  // App configuration leads to init, even back from workflow, and runtime configuration leads to
  // workflow. After shutdown none of these steps changes the state, though configurations are
  // still stored.
  const struct {
    const char* step;
    const char* state;
  } steps[] = {
      {"app", kInitState},         {"runtime", kWorkflowState},  {"app", kInitState},
      {"runtime", kWorkflowState}, {"shutdown", kShutdownState}, {"app", kShutdownState},
      {"runtime", kShutdownState}, {"shutdown", kShutdownState}, {"state", kShutdownState},
  };
  // Numbers the app configurations so that the checks can tell a new one from an old one: the
  // three "app" steps give 1, 2 and 3, and the "runtime" steps after them "App 1", "App 2" and
  // "App 3".
  int environment = 0;
  for (const auto& s : steps) {
    const std::string step = s.step;
    if (step == "app") {
      Context().SetAppConfig(testing::AppConfigFor(++environment));
      EXPECT_EQ(Context().GetAppConfig()->GetEnvironment(), environment);
    } else if (step == "runtime") {
      Context().SetRuntimeConfig(std::make_unique<KvlAppRuntimeConfig>(
          KvlAppRuntimeConfig{"fr_FR", "App " + std::to_string(environment), "1.0"}));
      EXPECT_EQ(Context().GetRuntimeConfig()->appName, "App " + std::to_string(environment));
    } else if (step == "shutdown") {
      KvlLibContext::MarkShutdown();
    } else {
      // With false as second argument the call must not leave shutdown; the same call with true,
      // after the loop, does.
      SetLibraryState(kWorkflowState, false);
    }
    EXPECT_EQ(GetLibraryState(), s.state) << "after " << step;
  }
  SetLibraryState(kWorkflowState, true);
  EXPECT_EQ(GetLibraryState(), kWorkflowState);
}

TEST(LibraryStateTest, RuntimeConfigurationFirstGoesToWorkflow) {
  Context().SetRuntimeConfig(std::make_unique<KvlAppRuntimeConfig>());
  EXPECT_EQ(GetLibraryState(), kWorkflowState);
}

TEST(LibraryContextTest, ReadersKeepTheConfigurationTheyWereGiven) {
  Context().SetAppConfig(testing::AppConfigFor(kKvlEnvironmentStage));
  // The held pointer keeps the stage configuration alive, so SetAppConfig must put a new object in
  // place and not alter the one readers hold.
  std::shared_ptr<const KvlAppConfig> held = Context().GetAppConfig();
  Context().SetAppConfig(testing::AppConfigFor(kKvlEnvironmentDevelopment));
  EXPECT_EQ(held->GetEnvironment(), kKvlEnvironmentStage);
  EXPECT_EQ(Context().GetAppConfig()->GetEnvironment(), kKvlEnvironmentDevelopment);
}

TEST(LibraryContextTest, EndpointsFollowTheConfiguredEnvironment) {
  // Production is the default while no app configuration is set, so this check has to come before
  // SetAppConfig.
  EXPECT_EQ(Context().CreateEndpointConfig()->GetEnvironment(), kKvlEnvironmentProduction);
  Context().SetAppConfig(testing::AppConfigFor(kKvlEnvironmentStage));
  EXPECT_EQ(Context().CreateEndpointConfig()->GetEnvironment(), kKvlEnvironmentStage);
  // Each caller owns an instance of its own.
  EXPECT_NE(Context().CreateEndpointConfig(), Context().CreateEndpointConfig());
}

TEST(SessionIdTest, HasItsFormAndLastsUntilReset) {
  // Two clock readings bracket the creation, so the number after the dot must lie between them,
  // both ends included.
  const uint64_t before = SecureClock::GetCurrentTime(0);
  const std::shared_ptr<const SessionId> first = GetSessionId();
  const uint64_t after = SecureClock::GetCurrentTime(0);
  const std::string value = first->GetValue();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(value, m, std::regex(R"(([0-9A-Za-z-]{36})\.(\d+))"))) << value;
  EXPECT_GE(std::stoull(m[2]), before);
  EXPECT_LE(std::stoull(m[2]), after);
  // A slash inside would clash with CheckSessionId, which accepts the identifier, a slash and any
  // further text.
  EXPECT_EQ(value.find('/'), std::string::npos);

  EXPECT_EQ(GetSessionId()->GetValue(), value);
  EXPECT_EQ(Context().GetSessionId()->GetValue(), value);
  EXPECT_TRUE(ResetSessionId());
  const std::string next = GetSessionId()->GetValue();
  EXPECT_NE(next, value);
  EXPECT_EQ(first->GetValue(), value);  // a holder keeps its text after the reset
}

TEST(SessionIdTest, CheckSessionIdRecognisesOnlyThisSessionsValues) {
  std::string out = "unchanged";
  EXPECT_FALSE(CheckSessionId(out, "/anything"));  // no identifier made yet
  const std::string id = GetSessionId()->GetValue();
  // The refused values miss by little: no slash, an extra "x" before it, the last character cut
  // off, or the first six characters replaced by the six of "other.", which keeps the length.
  const struct {
    std::string candidate;
    bool recognised;
  } cases[] = {
      {id + "/ref-1", true}, {id + "/", true},
      {id + "/a/b", true},   {id, false},
      {"", false},           {"other." + id.substr(6) + "/x", false},
      {id + "x/y", false},   {id.substr(0, id.size() - 1) + "/y", false},
  };
  for (const auto& c : cases) {
    std::string result = "unchanged";
    EXPECT_EQ(CheckSessionId(result, c.candidate), c.recognised) << c.candidate;
    // On success the output takes the whole candidate, text after the slash included; on refusal
    // it keeps what it held.
    EXPECT_EQ(result, c.recognised ? c.candidate : "unchanged") << c.candidate;
  }
  // After a reset the old identifier is recognised until a new one is made.
  ResetSessionId();
  EXPECT_TRUE(CheckSessionId(out, id + "/old"));
  GetSessionId();
  EXPECT_FALSE(CheckSessionId(out, id + "/old"));
}

TEST(UniqueIdTest, FallsBackToTheShuffledAlphabet) {
  const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  FakeOSUtils os;
  // The system's identifier is used as it stands unless the status is 1 or the text is empty;
  // either of those leads to the fallback.
  const struct {
    int32_t status;
    std::string uuid;
    bool used;
  } cases[] = {
      {0, "0e5b8d52-6a3e-4e8b-9f0a-3c1d2b4a5e6f", true},
      {2, "0e5b8d52-6a3e-4e8b-9f0a-3c1d2b4a5e6f", true},  // any status but 1 is success
      {1, "0e5b8d52-6a3e-4e8b-9f0a-3c1d2b4a5e6f", false},
      {0, "", false},
  };
  for (const auto& c : cases) {
    os.uuidStatus = c.status;
    os.uuid = c.uuid;
    const std::string id = CreateUniqueId();
    if (c.used) {
      EXPECT_EQ(id, c.uuid);
      continue;
    }
    ASSERT_EQ(id.size(), 36u);
    // With 36 distinct characters out of 62 the text must come from a shuffle; independent draws
    // would almost surely repeat one.
    EXPECT_EQ(std::set<char>(id.begin(), id.end()).size(), 36u) << id;
    EXPECT_EQ(id.find_first_not_of(alphabet), std::string::npos) << id;
  }
  os.uuidStatus = 1;
  EXPECT_NE(CreateUniqueId(), CreateUniqueId());
}

TEST(LibraryContextTest, MachineNameIsFoundOncePerContext) {
  FakeOSUtils os;
  EXPECT_EQ(Context().GetMachineName(), "host-1");
  os.machineName = "host-2";
  EXPECT_EQ(Context().GetMachineName(), "host-1");
  EXPECT_EQ(os.machineNameCalls, 1);
}

TEST(LibraryContextTest, MachineNameFallsBackWhenTheQueryThrows) {
  FakeOSUtils os;
  os.machineNameThrows = true;
  EXPECT_EQ(Context().GetMachineName(), "unknown-machine");
  // The fake still throws, yet the count stays at 1: the fallback text is cached like a real name.
  EXPECT_EQ(Context().GetMachineName(), "unknown-machine");
  EXPECT_EQ(os.machineNameCalls, 1);
}

// A failure gives an empty identifier and is not cached. Calls one and two fail, the third finds
// the hash and the fourth is served from the cache, hence three queries.
TEST(LibraryContextTest, OsUserIdIsAskedAgainUntilFound) {
  FakeOSUtils os;
  os.osUserStatus = 1;
  EXPECT_EQ(Context().GetOsUserId(), "");
  EXPECT_EQ(Context().GetOsUserId(), "");
  os.osUserStatus = 0;
  EXPECT_EQ(Context().GetOsUserId(), os.osUserHash);
  os.osUserHash = "other";
  EXPECT_EQ(Context().GetOsUserId(), std::string(64, 'a'));
  EXPECT_EQ(os.osUserCalls, 3);
}

TEST(LibraryContextTest, SyncAuthIsReadOncePerContext) {
  FakeOSUtils os;
  EXPECT_TRUE(Context().IsSyncAuthEnabled());
  os.syncAuth = false;
  EXPECT_TRUE(Context().IsSyncAuthEnabled());
  EXPECT_EQ(os.syncAuthCalls, 1);
}

// Here a failed read is itself cached as false, so the later success is not seen and the count
// stays at 1.
TEST(LibraryContextTest, MissingSyncAuthPreferenceIsFalseAndNotRetried) {
  FakeOSUtils os;
  os.syncAuthStatus = 1;
  EXPECT_FALSE(Context().IsSyncAuthEnabled());
  os.syncAuthStatus = 0;
  EXPECT_FALSE(Context().IsSyncAuthEnabled());
  EXPECT_EQ(os.syncAuthCalls, 1);
}

// The failed first query gives false and is not kept. The second succeeds and is kept, so the
// change back to false goes unseen and the count ends at 2.
TEST(LibraryContextTest, VirtualEnvironmentIsAskedUntilTheTestAnswers) {
  FakeOSUtils os;
  os.virtualStatus = 1;
  os.virtualEnvironment = true;
  EXPECT_FALSE(Context().IsVirtualEnvironment());
  os.virtualStatus = 0;
  EXPECT_TRUE(Context().IsVirtualEnvironment());
  os.virtualEnvironment = false;
  EXPECT_TRUE(Context().IsVirtualEnvironment());
  EXPECT_EQ(os.virtualCalls, 2);
}

// Get is static so that its address can be installed, and so its answers and its log of kinds are
// static too. They outlast the test, so another user of this source must set them again.
struct DeviceIdentifierSourceFake {
  static inline int32_t status = 0;
  static inline std::string text;
  static inline std::vector<int32_t> kinds;
  static int32_t Get(int32_t kind, std::string& out) {
    kinds.push_back(kind);
    if (status == 0)
      out = text;
    return status;
  }
};

TEST(LibraryContextTest, DeviceIdIsRefreshedAndKeptOnFailure) {
  EXPECT_EQ(Context().GetDeviceId(), "");  // no transport yet
  InstallDeviceIdentifierSource(&DeviceIdentifierSourceFake::Get);
  DeviceIdentifierSourceFake::text = "device-1";
  EXPECT_EQ(Context().GetDeviceId(), "device-1");
  DeviceIdentifierSourceFake::text = "device-2";
  EXPECT_EQ(Context().GetDeviceId(), "device-2");
  DeviceIdentifierSourceFake::status = 1;
  EXPECT_EQ(Context().GetDeviceId(), "device-2");
  // Four calls leave three entries: the one before installation reached no source, while the
  // failed one is logged as well.
  EXPECT_EQ(DeviceIdentifierSourceFake::kinds, (std::vector<int32_t>{0, 0, 0}));
  InstallDeviceIdentifierSource(nullptr);
}

TEST(LibraryContextTest, StorageManagersComeFromTheTransport) {
  FakeOSUtils os;
  os.virtualEnvironment = true;
  EXPECT_EQ(Context().CreateStorageManager(), nullptr);
  // The pointer carries its own deleter, so creation and deletion both stay with the maker while
  // the context only hands the manager on.
  InstallStorageManagerMaker([](bool virtualEnvironment) {
    return StorageManagerPtr(new StorageManager(virtualEnvironment),
                             [](StorageManager* manager) { delete manager; });
  });
  StorageManagerPtr first = Context().CreateStorageManager();
  StorageManagerPtr second = Context().CreateStorageManager();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->virtualEnvironment);
  EXPECT_NE(first.get(), second.get());
  InstallStorageManagerMaker(nullptr);
}

TEST(LibraryIngestTest, StartsAndShutsDownTheAnalyticsSenderAndTakesProfiles) {
  StartLibraryIngest();
  EXPECT_TRUE(KvlIngestManager::HasInstanceForTesting());
  ShutdownLibraryIngest();
  EXPECT_FALSE(KvlIngestManager::HasInstanceForTesting());
  EXPECT_EQ(KvlIngestManager::GetStateName(), "Shutdown");

  // The profile arrives after the sender was shut down, so taking it must not depend on a running
  // sender. The user identifier comes out of the JSON text.
  const GetKvlProfileResultInternal internal("", R"({"authId":"user-1"})", 0, 0, 0);
  SetIngestUserProfile(APIStatusResult<GetKvlProfileResult>(
      KvlStatusCode::Success,
      std::make_shared<GetKvlProfileResult>("", internal, 0, GetKvlStatusCodeCategory())));
  EXPECT_EQ(KvlIngestConfig::GetInstance()->GetAuthId(), "user-1");
}

}  // namespace
}  // namespace talvo::kvl::internal
