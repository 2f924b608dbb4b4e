/*
 * Checks how sign-in telemetry events are queued, filled in and written as JSON. The Send
 * functions put events into the manager's queue, where they stay because no sender runs; a helper
 * then writes the whole queue as one request body and parses it back for comparison. Machine
 * facts, the device id and the deployment settings are fixed beforehand, so nearly every member
 * can be compared by its exact text. The manager, the application configuration and the current
 * user are shared by the whole process, and some tests count on their untouched state, so those
 * have to run before anything has changed it.
 */
#include <gtest/gtest.h>
#include <json/json.h>
#include <locale.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/os_version.h"
#include "signin/foundation/json_text.h"
#include "signin/foundation/kvl_deployment_settings.h"
#include "signin/foundation/kvl_ingest_config.h"
#include "signin/foundation/kvl_ingest_event.h"
#include "signin/foundation/kvl_ingest_manager.h"
#include "signin/foundation/kvl_lib_context.h"
#include "signin/foundation/signin_logger.h"
#include "signin/foundation/signin_os_utils.h"
#include "signin/foundation/testing/signin_recording_log_target.h"
#include "signin/foundation/transport_services.h"
#include "testbed/support/build_paths.h"
#include "testbed/support/test_support.h"

namespace talvo::kvl::internal {
namespace {

// Matches a form such as 2023-11-14T22:13:20.000+0000: exactly three digits of milliseconds and a
// zone offset without a colon.
const std::regex kTimeStamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4})");
// Takes lower-case version 4 UUIDs: the third group starts with 4 and the fourth with 8, 9, a or
// b.
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Fixed machine facts; UUIDs count up so that every id is distinct.
class FixedMachine : public OSUtils::Double {
 public:
  // Installs itself for as long as it lives, so an instance has to exist before the first event is
  // built and until the last one is written.
  FixedMachine() { OSUtils::SetDoubleForTesting(this); }
  ~FixedMachine() override { OSUtils::SetDoubleForTesting(nullptr); }
  int32_t GetMachineName(std::string& text) override {
    text = "build-host";
    return 0;
  }
  int32_t GetOsUserIdHash(std::string& text) override {
    text = "os-user";
    return 0;
  }
  // Returns 1 where the other functions here return 0, so this preference counts as one that could
  // not be read.
  int32_t ReadSyncAuthPreference(bool& flag) override {
    flag = false;
    return 1;
  }
  int32_t DetectVirtualEnvironment(bool& flag) override {
    flag = false;
    return 0;
  }
  int32_t CreateUuid(std::string& text) override {
    char buffer[40];
    // The counter is padded to 12 digits: the first id ends in 000000000001. The fixed part has
    // its 4 and 9 where kUuid wants them, and 36 characters plus the terminator fit the buffer.
    std::snprintf(buffer, sizeof buffer, "0e5b8d52-6a3e-4e8b-9f0a-%012d", ++uuids_);
    text = buffer;
    return 0;
  }

 private:
  // Atomic, so that ids stay distinct even when they are asked for on several threads.
  std::atomic<int> uuids_{0};
};

int32_t FixedDeviceId(int32_t, std::string& text) {
  text = "device-7";
  return 0;
}

// The client id, application name and version given here come back as source.client_id,
// source.name and source.version in the expected events. The scope is left to the caller because
// its separators are rewritten on the way into an event.
std::unique_ptr<KvlAppConfig> ConfigWithScope(const std::string& scope) {
  return KvlAppConfig::Init("client-1", "secret-1", scope, "TestApp", "2.5", "", "test",
                            kKvlLibraryVersion, "MAC", "12.6.1", kKvlEnvironmentStage, nullptr, "");
}

// Carries two separate codes: the status of the call and the status of the profile. Workflow and
// profile events write the second as event.error_code, so a Success with profile status 407 is
// written as "407".
APIStatusResult<GetKvlProfileResult> ProfileResult(KvlStatusCode status, const std::string& profile,
                                                   int32_t profileStatus) {
  const GetKvlProfileResultInternal internal("", profile, 0, 0, 0);
  return APIStatusResult<GetKvlProfileResult>(
      status, std::make_shared<GetKvlProfileResult>("", internal, profileStatus,
                                                    GetKvlStatusCodeCategory()));
}

class IngestEventTest : public ::testing::Test {
 protected:
  // Runs after the fixture's members are built, so the fixed machine and the log recording are
  // already in place when the settings are read and the manager is started.
  void SetUp() override {
    KvlDeploymentSettings settings;
    ASSERT_TRUE(ReadKvlDeploymentSettings(build_paths::kKvlDeploymentFile, settings));
    SetKvlDeploymentSettings(settings);
    InstallDeviceIdentifierSource(FixedDeviceId);
    KvlIngestManager::RunWithoutSenderForTesting();
  }
  void TearDown() override { InstallDeviceIdentifierSource(nullptr); }

  // The two configurations feed different members: the application's gives the client, scope and
  // environment, the runtime's gives event.language. A test that leaves this call out sees the
  // defaults instead, such as "en_US".
  static void Configure(const std::string& scope) {
    KvlLibContext::GetInstance()->SetAppConfig(ConfigWithScope(scope));
    KvlLibContext::GetInstance()->SetRuntimeConfig(
        std::make_unique<KvlAppRuntimeConfig>(KvlAppRuntimeConfig{"de_DE", "App", "2.5"}));
  }

  // The events queued so far, written as one batch and read back.
  static std::vector<Json::Value> Batch() {
    // Reading the queue does not empty it: a second call writes the same events again, with the
    // user known by then. A test that wants a fresh start calls CleanEventQ first.
    const std::string body =
        KvlIngestManager::GetEventRequestBody(KvlIngestManager::QueuedEventsForTesting());
    Json::Value root;
    EXPECT_TRUE(ParseJsonText(body, root)) << body;
    EXPECT_EQ(root.getMemberNames(), std::vector<std::string>{"events"});
    std::vector<Json::Value> events;
    for (const Json::Value& event : root["events"])
      events.push_back(event);
    return events;
  }

  // Keeps error records alone and joins each as "component: message", so a test can compare the
  // complete list and notice an extra line as well as a missing one.
  static std::vector<std::string> ErrorLines(const testing::LogRecording& log) {
    std::vector<std::string> lines;
    for (const auto& record : log.Records())
      if (record.level == kLogLevelError)
        lines.push_back(record.subComponent + ": " + record.message);
    return lines;
  }

  // Declared first, so it is installed before the log recording starts and removed after that has
  // ended.
  FixedMachine machine_;
  // Made before the first line is logged, so the library's target records.
  testing::ScopedLogRecording log_;
};

// Compares a written event with the expected members: every member is a
// string; "<time>", "<uuid>" and "<session>" stand for values checked by form.
void ExpectEvent(const Json::Value& event, const std::map<std::string, std::string>& top,
                 const std::map<std::string, std::string>& data) {
  // Run once for the top level and once for "data". A failed ASSERT leaves this lambda alone, so
  // the other level is still compared.
  auto check = [](const Json::Value& object, const std::map<std::string, std::string>& expected,
                  const std::string& where) {
    ASSERT_TRUE(object.isObject()) << where;
    std::vector<std::string> names;
    for (const auto& [name, value] : expected) {
      names.push_back(name);
      const Json::Value& member = object[name];
      // The name is already in the list, but the value is an object and not a string; the second
      // call checks it.
      if (name == "data")
        continue;
      ASSERT_TRUE(member.isString()) << where << name;
      // For "<session>" the text plus a dot must equal the start of the session id. With an id of
      // "abc.def", "abc" passes, while "ab" fails because "ab." differs from "abc".
      const std::string text = member.asString();
      if (value == "<time>")
        EXPECT_TRUE(std::regex_match(text, kTimeStamp)) << name << ": " << text;
      else if (value == "<uuid>")
        EXPECT_TRUE(std::regex_match(text, kUuid)) << name << ": " << text;
      else if (value == "<session>")
        EXPECT_EQ(text + ".", KvlLibContext::GetInstance()->GetSessionId()->GetValue().substr(
                                  0, text.size() + 1))
            << name;
      else
        EXPECT_EQ(text, value) << where << name;
    }
    // The loop looks up expected names and would miss a surplus member; comparing the complete
    // name lists catches it.
    EXPECT_EQ(object.getMemberNames(), names) << where;  // both in byte order
  };
  // Adds "data" so that the top-level name list matches; its empty value is a placeholder and is
  // not compared.
  auto withData = top;
  withData["data"] = "";
  check(event, withData, "top: ");
  check(event["data"], data, "data: ");
  // An event is a single moment: its start, its end and its own time have to be the same text, not
  // three readings of the clock.
  EXPECT_EQ(event["data"]["event.dts_start"], event["time"]);
  EXPECT_EQ(event["data"]["event.dts_end"], event["time"]);
}

// "stage" follows from the environment passed in ConfigWithScope, so these values hold for tests
// that have called Configure.
const std::map<std::string, std::string> kTop = {{"time", "<time>"},
                                                 {"project", "tkxas-obk-pzuugbv"},
                                                 {"environment", "stage"},
                                                 {"ingesttype", "pendra"}};

// Holds the members that network, workflow, profile and storage events share. Callers add the rest
// with map::insert, which keeps an existing entry, so a key listed here cannot be changed that
// way.
std::map<std::string, std::string> CommonData(const std::string& workflow, const std::string& kind,
                                              const std::string& subcategory,
                                              const std::string& user,
                                              const std::string& osVersion) {
  return {{"event.guid", "<uuid>"},
          {"event.session_guid", "<session>"},
          {"event.workflow", workflow},
          {"event.dts_start", "<time>"},
          {"event.dts_end", "<time>"},
          {"event.category", "DESKTOP"},
          {"event.subcategory", subcategory},
          {"event.type", "error"},
          {"event.subtype", kind},
          {"event.user_guid", user},
          {"event.language", "de_DE"},
          {"event.device_guid", "device-7"},
          {"source.device", "build-host"},
          {"source.name", "TestApp"},
          {"source.version", "2.5"},
          {"source.platform", "Mac-x86:64"},
          {"source.os_version", osVersion},
          {"env.com.name", "Kvl Library"},
          {"env.com.version", "1.27.0.11"}};
}

// Sends one event of three kinds and compares each in full, so a member that is added, dropped or
// renamed in the writer fails here and needs its expectation changed too.
TEST_F(IngestEventTest, WritesEachKindOfEventAsTheServiceReadsIt) {
  Configure("openid,AdobeID,profile");
  // Supplies the "user@auth" expected in all three events. It is read when the batch is written,
  // so this has to come before Batch rather than before Send.
  KvlIngestConfig::GetInstance()->UpdateFromProfile(
      ProfileResult(KvlStatusCode::Success, R"({"authId":"user@auth","accountType":"type1"})", 0));
  // The test machine's root has no os-release of its own: the version is pinned.
  platform::SetOperatingSystemVersionForTesting(platform::OsVersion{12, 5, 1});
  // The expected version comes from the same function the library offers, so this test shows that
  // the version is carried, not how it is formed.
  std::string osVersion;
  OSUtils::GetOsVersion(osVersion);
  ASSERT_FALSE(osVersion.empty());

  // Of the numbers passed, the status code is written as 303 in event.error_code and 12 as
  // kvl.os_error_code; the 400 has no member.
  KvlIngestNetworkEvent::Send(KvlIngestSubType::GetQisAccessToken, "qis-client", "a,b",
                              KvlStatusCode::QisInvalidGrant, 400, 12, "/qis/token/v1", "dbg-1");
  // The document supplies the content members: its type becomes content.category, entryUrl becomes
  // content.action and interceptUrl becomes kvl.destination_url. Client and scope are not passed
  // and come from the application configuration.
  KvlIngestWorkflowEvent::Send(
      KvlIngestSubType::ShowWorkflow,
      R"({"type":"EMBEDDED_BROWSER_WORKFLOW","id":"wf","instanceId":"inst-9",)"
      R"("entryUrl":"https://e/","interceptUrl":"https://i/",)"
      R"("initialDimensions":{"width":640,"height":480},"minDimensions":{"width":320,"height":240},)"
      R"("maxDimensions":{"width":960,"height":720}})",
      ProfileResult(KvlStatusCode::Success, "", 407));
  KvlIngestProfileEvent::Send(KvlIngestSubType::IPU,
                              ProfileResult(KvlStatusCode::ProfileResultPending, "", 402),
                              KvlIngestResponseType::RESPONSE_UPDATE);

  const std::vector<Json::Value> events = Batch();
  ASSERT_EQ(events.size(), 3u);
  auto network =
      CommonData("Network Access", "response", "GetQisAccessToken", "user@auth", osVersion);
  // The commas of a scope list become bars: "a,b" is written as "a|b".
  network.insert({{"event.context_guid", "dbg-1"},
                  {"source.client_id", "qis-client"},
                  {"user.service_code", "a|b"},
                  {"event.error_code", "303"},
                  {"kvl.os_error_code", "12"},
                  {"env.api.name", "/qis/token/v1"}});
  ExpectEvent(events[0], kTop, network);

  // The event is sent as ShowWorkflow, but the text of that sub-type is "GetProfile".
  auto workflow =
      CommonData("Workflow Notification", "notifcation", "GetProfile", "user@auth", osVersion);
  // The three sizes are folded into one member, width before height, in the order Init, Min, Max.
  // The response type is not passed to Send; "RESPONSE_PROVISIONAL" is what a workflow event
  // carries here.
  workflow.insert({{"source.client_id", "client-1"},
                   {"user.service_code", "openid|AdobeID|profile"},
                   {"content.id", "wf"},
                   {"content.category", "EMBEDDED_BROWSER_WORKFLOW"},
                   {"content.action", "https://e/"},
                   {"kvl.destination_url", "https://i/"},
                   {"content.size", "Init:[640x480] Min:[320x240] Max:[960x720]"},
                   {"event.value", "Subsequent"},
                   {"event.error_type", "RESPONSE_PROVISIONAL"},
                   {"event.error_code", "407"}});
  ExpectEvent(events[1], kTop, workflow);

  // The profile event takes its error code, 402, from the profile status and not from the pending
  // status of the call.
  auto profile = CommonData("Profile Notification", "notifcation", "IPU", "user@auth", osVersion);
  profile.insert({{"source.client_id", "client-1"},
                  {"user.service_code", "openid|AdobeID|profile"},
                  {"content.status", "1"},
                  {"event.error_type", "RESPONSE_UPDATE"},
                  {"event.error_code", "402"},
                  {"event.value", "Inital"}});
  ExpectEvent(events[2], kTop, profile);

  // Distinct ids. The member lists above are exact, so the HTTP status and the
  // workflow's instance id are written nowhere.
  EXPECT_NE(events[0]["data"]["event.guid"], events[1]["data"]["event.guid"]);
  // The queue still holds the three events, so the raw body can be built again; its text shows
  // layout and leftovers that the parsed values hide.
  const std::string body =
      KvlIngestManager::GetEventRequestBody(KvlIngestManager::QueuedEventsForTesting());
  EXPECT_EQ(body.find("inst-9"), std::string::npos);
  // The body is JsonCpp's default stream writer's: tabs, " : ".
  EXPECT_EQ(body.rfind("{\n\t\"events\" : \n\t[\n\t\t{\n", 0), 0u) << body.substr(0, 40);
}

TEST_F(IngestEventTest, TheSessionIdIsCutAtItsFirstDot) {
  Configure("s");
  // This form takes neither client nor scope and fills both from the application configuration.
  KvlIngestNetworkEvent::SendWithAppConfig(KvlIngestSubType::GetErrorWF,
                                           KvlStatusCode::ErrorFetchingWorkflow, 500, 0,
                                           "/v1/workflow/error_notification", "");
  const std::vector<Json::Value> events = Batch();
  ASSERT_EQ(events.size(), 1u);
  const std::string session = KvlLibContext::GetInstance()->GetSessionId()->GetValue();
  // Without a dot in the id the comparison below would hold for an uncut id too and prove nothing.
  ASSERT_NE(session.find('.'), std::string::npos);
  EXPECT_EQ(events[0]["data"]["event.session_guid"].asString(),
            session.substr(0, session.find('.')));
  EXPECT_EQ(events[0]["data"]["source.client_id"].asString(), "client-1");
  // An empty text is written as "EMPTY", but a number is not treated that way: error 0 stays "0".
  EXPECT_EQ(events[0]["data"]["event.context_guid"].asString(), "EMPTY");
  EXPECT_EQ(events[0]["data"]["kvl.os_error_code"].asString(), "0");
}

// Leaves Configure out on purpose, so nothing has set an application or runtime configuration.
// Events are still queued and written, with fallback texts in place of the missing values.
TEST_F(IngestEventTest, BeforeTheConfigurationEventsCarryEmptyFieldsAndNoEnvironment) {
  KvlIngestNetworkEvent::SendWithAppConfig(KvlIngestSubType::GetAdhocWF,
                                           KvlStatusCode::ErrorFetchingWorkflow, 401, 9, "", "");
  // A result with a null profile pointer must not stop the event; its error code falls back to 0.
  KvlIngestProfileEvent::Send(KvlIngestSubType::Signin,
                              APIStatusResult<GetKvlProfileResult>(KvlStatusCode::Success, nullptr),
                              KvlIngestResponseType::RESPONSE_SIGNIN);
  const std::vector<Json::Value> events = Batch();
  ASSERT_EQ(events.size(), 2u);
  for (const Json::Value& event : events) {
    EXPECT_EQ(event["environment"].asString(), "unspecified");
    EXPECT_EQ(event["data"]["event.language"].asString(), "en_US");
    EXPECT_EQ(event["data"]["event.user_guid"].asString(), "EMPTY");
    for (const char* name :
         {"source.name", "source.version", "source.client_id", "user.service_code"})
      EXPECT_EQ(event["data"][name].asString(), "EMPTY") << name;
  }
  EXPECT_EQ(events[0]["data"]["env.api.name"].asString(), "EMPTY");
  EXPECT_EQ(events[1]["data"]["event.error_code"].asString(), "0");  // no profile result
  EXPECT_EQ(events[1]["data"]["event.value"].asString(), "Subsequent");
  // One line per event written (Batch writes each once).
  const std::string line =
      "KvlIngestEvent: GetEnvironmentStr : Error - Environment: 6 Mapping Not Found";
  // Both events are converted once, by the single Batch call above. A second call would log two
  // more lines and break this count.
  EXPECT_EQ(ErrorLines(*log_), (std::vector<std::string>{line, line}));
}

// Covers codes outside the known ones. Workflow, sub-type and value fall back to "NotDefine" and
// log an error, while kind and response type have fallback texts of their own and log nothing. Ten
// conversions therefore leave five lines.
TEST_F(IngestEventTest, CodesWithoutATextAreWrittenAllTheSame) {
  Configure("s");
  EXPECT_EQ(ConvertEnumToStr(static_cast<KvlIngestWorkflow>(0)), "NotDefine");
  EXPECT_EQ(ConvertEnumToStr(static_cast<KvlIngestSubType>(0)), "NotDefine");
  EXPECT_EQ(ConvertEnumToStr(static_cast<KvlIngestSubType>(68)), "NotDefine");
  EXPECT_EQ(ConvertEnumToStr(static_cast<KvlIngestValue>(0)), "NotDefine");
  EXPECT_EQ(ConvertEnumToStr(static_cast<KvlIngestValue>(5)), "NotDefine");
  EXPECT_EQ(ConvertEnumToStr(static_cast<KvlIngestKind>(2)), "unknown");
  EXPECT_EQ(ConvertEnumToStr(static_cast<KvlIngestResponseType>(9)), "RESPONSE_UNDEFINED");
  EXPECT_EQ(ConvertEnumToStr(static_cast<KvlIngestResponseType>(7)), "RESPONSE_UNDEFINED");
  // These two codes are known, but their text is not their own name, so a code cannot be recovered
  // from its text.
  EXPECT_EQ(ConvertEnumToStr(KvlIngestResponseType::RESPONSE_SIGNOUTQUIT), "RESPONSE_SIGNOUT");
  EXPECT_EQ(ConvertEnumToStr(KvlIngestSubType::ShowWorkflow), "GetProfile");
  // Compared before the event below is written, because writing it converts one more unknown code.
  EXPECT_EQ(ErrorLines(*log_),
            (std::vector<std::string>{
                "KvlIngestConfig: ConvertEnumToStr : Error - Ingest Event Workflow: 0 Mapping Not "
                "Found",
                "KvlIngestConfig: ConvertEnumToStr : Error - Ingest Event SubType: 0 Mapping Not "
                "Found",
                "KvlIngestConfig: ConvertEnumToStr : Error - Ingest Event SubType: 68 Mapping Not "
                "Found",
                "KvlIngestConfig: ConvertEnumToStr : Error - Ingest Event Value: 0 Mapping Not "
                "Found",
                "KvlIngestConfig: ConvertEnumToStr : Error - Ingest Event Value: 5 Mapping Not "
                "Found"}));

  // An event with an unknown sub-type is still queued and written.
  KvlIngestNetworkEvent::Send(static_cast<KvlIngestSubType>(99), "c", "s", KvlStatusCode::Success,
                              0, 0, "p", "x");
  const std::vector<Json::Value> events = Batch();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["data"]["event.subcategory"].asString(), "NotDefine");
}

// A workflow event is built from its JSON document at the time of sending. If the document is
// empty, malformed, not an object, or has an object where the type text belongs, nothing is
// queued, so the queue is still empty after four calls.
TEST_F(IngestEventTest, WorkflowEventsNeedADocumentThatReads) {
  Configure("s");
  const auto none = APIStatusResult<GetKvlProfileResult>(KvlStatusCode::Success, nullptr);
  for (const char* unreadable : {"", "not json", "[]", R"({"type":{}})"})
    KvlIngestWorkflowEvent::Send(KvlIngestSubType::ShowWorkflow, unreadable, none);
  EXPECT_TRUE(KvlIngestManager::QueuedEventsForTesting().empty());

  // The order of the output is fixed and does not follow the document: the second case names min
  // first and still gives "Init:[3x4] Min:[1x2]". Absent sizes are left out, and the space belongs
  // to the Min and Max parts, so Max alone starts with one. With no size at all the member is
  // "EMPTY".
  const struct {
    const char* dimensions;
    const char* size;
  } cases[] = {
      {R"("maxDimensions":{"width":960,"height":720})", " Max:[960x720]"},
      {R"("minDimensions":{"width":1,"height":2},"initialDimensions":{"width":3,"height":4})",
       "Init:[3x4] Min:[1x2]"},
      {R"("other":1)", "EMPTY"},
  };
  for (const auto& c : cases)
    KvlIngestWorkflowEvent::Send(KvlIngestSubType::ShowWorkflow,
                                 std::string(R"({"id":"w",)") + c.dimensions + "}", none);
  const std::vector<Json::Value> events = Batch();
  ASSERT_EQ(events.size(), std::size(cases));
  // The queue keeps the order of sending, so event i belongs to case i. The null profile result
  // gives error code 0, and a document without a type gives an "EMPTY" category.
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["data"]["content.size"].asString(), cases[i].size);
    EXPECT_EQ(events[i]["data"]["event.error_code"].asString(), "0");
    EXPECT_EQ(events[i]["data"]["content.category"].asString(), "EMPTY");
  }
}

// Status and response type are the same for all five events, so the sub-type alone decides the
// value; index 1 is IPU.
TEST_F(IngestEventTest, ProfileEventsWriteInitalOnlyForTheirSecondSubType) {
  Configure("s");
  const KvlIngestSubType subTypes[] = {KvlIngestSubType::GetProfile, KvlIngestSubType::IPU,
                                       KvlIngestSubType::ChangedDetected, KvlIngestSubType::Signout,
                                       KvlIngestSubType::Signin};
  for (KvlIngestSubType subType : subTypes)
    KvlIngestProfileEvent::Send(subType, ProfileResult(KvlStatusCode::Success, "", 0),
                                KvlIngestResponseType::RESPONSE_UPDATE);
  const std::vector<Json::Value> events = Batch();
  ASSERT_EQ(events.size(), 5u);
  for (size_t i = 0; i < events.size(); ++i)
    EXPECT_EQ(events[i]["data"]["event.value"].asString(), i == 1 ? "Inital" : "Subsequent") << i;
}

// One event is sent and written twice. The user changes between the two batches and the second
// shows the new one, so the event does not keep the user it was sent under.
TEST_F(IngestEventTest, UserAndDeviceAreThoseOfTheMomentOfWriting) {
  Configure("s");
  KvlIngestNetworkEvent::Send(KvlIngestSubType::GetQisProfile, "c", "s", KvlStatusCode::Success, 0,
                              0, "p", "x");
  EXPECT_EQ(Batch()[0]["data"]["event.user_guid"].asString(), "EMPTY");
  KvlIngestConfig::GetInstance()->UpdateFromProfile(
      ProfileResult(KvlStatusCode::Success, R"({"authId":"later"})", 0));
  EXPECT_EQ(Batch()[0]["data"]["event.user_guid"].asString(), "later");
}

// Runs the storage cases through SendForItem, SendForScope and Send, and compares the complete
// event of each case that queues one.
TEST_F(IngestEventTest, StorageFailuresBecomeEventsByItemAndOperation) {
  Configure("a,b");
  platform::SetOperatingSystemVersionForTesting(platform::OsVersion{12, 5, 1});
  std::string osVersion;
  OSUtils::GetOsVersion(osVersion);
  // The operation number does not fix the error code alone: 5 gives 242 through SendForItem but
  // 239 through SendForScope and Send. Item names are matched by case, so "User DT" with 2 is
  // "GetPrincipal" while "user dt" is "StorageGenericError" with 503. The OS codes "-25300" and
  // "-25299" queue nothing in the calls listed, whereas "-61" does. Each call is wrapped in a
  // function so that it runs after the queue has been emptied.
  struct Case {
    std::function<void()> send;
    std::string subcategory, errorCode, value;  // subcategory empty: nothing queued
  } cases[] = {
      {[] { KvlIngestStorageEvent::SendForItem("Password", 2, "-25300"); }, "", "", ""},
      {[] { KvlIngestStorageEvent::SendForItem("Password", 2, "-25299"); }, "", "", ""},
      {[] { KvlIngestStorageEvent::SendForScope(5, "-25300"); }, "", "", ""},
      {[] { KvlIngestStorageEvent::SendForItem("Password", 2, "-61"); }, "GetProxyPwd", "239",
       "Proxy"},
      {[] { KvlIngestStorageEvent::SendForItem("Password", 4, "-61"); }, "DeleteProxyPassword",
       "241", "Proxy"},
      {[] { KvlIngestStorageEvent::SendForItem("User Profile", 3, "-61"); }, "SaveUserProfile",
       "240", "General"},
      {[] { KvlIngestStorageEvent::SendForItem("User DT", 1, "-61"); }, "StoragePrincipal", "219",
       "Principal"},
      {[] { KvlIngestStorageEvent::SendForItem("User DT", 2, "-61"); }, "GetPrincipal", "239",
       "Principal"},
      {[] { KvlIngestStorageEvent::SendForItem("Username", 3, "-61"); }, "SaveProxyUsername", "240",
       "Proxy"},
      {[] { KvlIngestStorageEvent::SendForItem("Username", 6, "-61"); }, "StorageProxy", "103",
       "Proxy"},
      {[] { KvlIngestStorageEvent::SendForItem("User OS Info", 4, "-61"); }, "DeleteUserOsGuid",
       "241", "OsUserId"},
      {[] { KvlIngestStorageEvent::SendForItem("User OS Info", 5, "-61"); }, "StorageProfile",
       "242", "General"},
      {[] { KvlIngestStorageEvent::SendForItem("user dt", 2, "-61"); }, "StorageGenericError",
       "503", "General"},
      {[] { KvlIngestStorageEvent::SendForScope(6, "-61"); }, "StorageUnlockFail", "503",
       "General"},
      {[] { KvlIngestStorageEvent::SendForScope(5, "-61"); }, "StorageGenericError", "239",
       "General"},
      {[] { KvlIngestStorageEvent::SendForScope(1, "-61"); }, "StorageCreateAccessFail", "503",
       "General"},
      {[] { KvlIngestStorageEvent::Send(3, "-61", KvlIngestSubType::ACLSetContents); },
       "ACLSetContents", "240", "General"},
      {[] { KvlIngestStorageEvent::Send(5, "-61", KvlIngestSubType::KeyChainCopyAccess); },
       "KeyChainCopyAccess", "239", "General"},
  };
  for (const Case& c : cases) {
    // Batch leaves events in the queue, so without this the previous case would be counted again.
    KvlIngestManager::CleanEventQ();
    c.send();
    const std::vector<Json::Value> events = Batch();
    if (c.subcategory.empty()) {
      EXPECT_TRUE(events.empty()) << events.size();
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << c.subcategory;
    auto data = CommonData("Storage Access", "response", c.subcategory, "EMPTY", osVersion);
    // Storage events join the scope with an underscore, "a_b", where network events use a bar. The
    // same text goes into event.value and content.category.
    data.insert({{"kvl.os_error_code", "-61"},
                 {"source.client_id", "client-1"},
                 {"user.service_code", "a_b"},
                 {"event.error_code", c.errorCode},
                 {"event.value", c.value},
                 {"content.category", c.value}});
    ExpectEvent(events[0], kTop, data);
  }
}

// This overload is called without a value, which leaves code 0 and its text "NotDefine". The text
// appears in two members but a single error line is logged, so the conversion happens once per
// written event.
TEST_F(IngestEventTest, StorageEventsWithoutAValueWriteNotDefineTwice) {
  Configure("s");
  KvlIngestStorageEvent::Send(2, "-61", KvlIngestSubType::CredGetAllResources);
  const std::vector<Json::Value> events = Batch();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["data"]["event.value"].asString(), "NotDefine");
  EXPECT_EQ(events[0]["data"]["content.category"].asString(), "NotDefine");
  EXPECT_EQ(ErrorLines(*log_),
            (std::vector<std::string>{"KvlIngestConfig: ConvertEnumToStr : Error - Ingest Event "
                                      "Value: 0 Mapping Not Found"}));
}

// Checks which profiles replace the remembered user and which leave it alone.
TEST(KvlIngestConfigTest, TakesTheUserFromProfilesThatRead) {
  KvlIngestConfig& config = *KvlIngestConfig::GetInstance();
  struct Case {
    const char* profile;  // null: a result without a profile
    const char* authId;
    const char* accountType;
  };
  // The rows build on each other: each expects the state left after it, so their order matters. A
  // text that is not a JSON object, apart from "null", changes nothing, which is why "1234567" and
  // "true" persist. Numbers and booleans are taken as text. authId is read before accountType, and
  // reading stops at the first value that is an object or array:
  // {"authId":["a"],"accountType":"t4"} therefore keeps "a3" and does not take "t4". "null"
  // empties both.
  const Case cases[] = {
      {R"({"authId":"a1","accountType":"t1"})", "a1", "t1"},
      {R"({"accountType":"t2"})", "", "t2"},  // authId missing: emptied
      {R"({"authId":1234567,"accountType":true})", "1234567", "true"},
      {"not json", "1234567", "true"},
      {"[1,2]", "1234567", "true"},
      {"", "1234567", "true"},
      {nullptr, "1234567", "true"},
      {R"({"authId":"a3","accountType":{"x":1}})", "a3", "true"},  // stops at the object
      {R"({"authId":["a"],"accountType":"t4"})", "a3", "true"},
      {"null", "", ""},
  };
  for (const Case& c : cases) {
    if (c.profile)
      config.UpdateFromProfile(ProfileResult(KvlStatusCode::Success, c.profile, 0));
    else
      config.UpdateFromProfile(
          APIStatusResult<GetKvlProfileResult>(KvlStatusCode::Success, nullptr));
    EXPECT_EQ(config.GetAuthId(), c.authId) << (c.profile ? c.profile : "no profile");
    EXPECT_EQ(config.GetAccountType(), c.accountType) << (c.profile ? c.profile : "no profile");
  }
}

class IngestTimeStampTest : public ::testing::Test {
 protected:
  // Locale and environment belong to the process and would reach later tests. tzset comes last
  // because it reads TZ, which has to be gone by then.
  void TearDown() override {
    setlocale(LC_ALL, "C");
    unsetenv("LOCPATH");
    unsetenv("TZ");
    tzset();
  }
};

// The window toolkit sets the process locale, under which "%X" would give
// "09:05:07 AM"; the time stamp keeps the C locale's form.
TEST_F(IngestTimeStampTest, LocalTimeWithMillisecondsAndZoneWhateverTheProcessLocale) {
  // Compiled by the build (localedef, package locales).
  setenv("LOCPATH", build_paths::kTestLocales, 1);
  // setlocale returns null and keeps the old locale when the name is not found; the test would
  // then run under the C locale and prove nothing.
  ASSERT_NE(setlocale(LC_ALL, "en_US.UTF-8"), nullptr);
  // This is 22:13:20 UTC, an afternoon hour, so the 12-hour form differs from the C locale's in
  // its digits as well as in its suffix.
  time_t when = 1700000000;
  struct tm fields {};
  gmtime_r(&when, &fields);
  char local[64];
  strftime(local, sizeof local, "%X", &fields);
  EXPECT_STREQ(local, "10:13:20 PM");  // what the process locale would give

  // Berlin is at +0100 in winter and +0200 in summer, and the stamp uses the current time, so the
  // pattern takes both.
  const struct {
    const char* zone;
    std::regex offset;
  } zones[] = {{"UTC", std::regex(R"(\+0000)")}, {"Europe/Berlin", std::regex(R"(\+0[12]00)")}};
  for (const auto& z : zones) {
    // Changing TZ alone may not reach the C library's zone data; tzset makes it read the variable
    // again.
    setenv("TZ", z.zone, 1);
    tzset();
    const std::string stamp = KvlIngestEvent::CreateTimeStamp();
    ASSERT_TRUE(std::regex_match(stamp, kTimeStamp)) << stamp;
    // The last five characters are the sign and four digits of the offset.
    EXPECT_TRUE(std::regex_match(stamp.substr(stamp.size() - 5), z.offset)) << stamp;
  }
}

// Goes through the manager's states in order: no instance, an instance that has not been started,
// then running. It needs a process in which nothing has started the manager yet.
TEST(KvlIngestManagerTest, SendFunctionsBuildNothingUntilTheManagerRuns) {
  const auto none = APIStatusResult<GetKvlProfileResult>(KvlStatusCode::Success, nullptr);
  EXPECT_FALSE(KvlIngestManager::IsRunning());
  KvlIngestNetworkEvent::Send(KvlIngestSubType::GetQisProfile, "c", "s", KvlStatusCode::Success, 0,
                              0, "p", "x");
  KvlIngestNetworkEvent::SendWithAppConfig(KvlIngestSubType::GetErrorWF,
                                           KvlStatusCode::ErrorFetchingWorkflow, 500, 0, "p", "");
  // The document is readable and would give an event in a running manager, so the empty queue
  // below is due to the state.
  KvlIngestWorkflowEvent::Send(KvlIngestSubType::ShowWorkflow, R"({"id":"w"})", none);
  KvlIngestProfileEvent::Send(KvlIngestSubType::GetProfile, none,
                              KvlIngestResponseType::RESPONSE_UPDATE);
  EXPECT_TRUE(KvlIngestManager::QueuedEventsForTesting().empty());

  // An instance alone does not run.
  KvlIngestManager::GetInstance();
  EXPECT_EQ(KvlIngestManager::GetStateName(), "Initialization");
  EXPECT_FALSE(KvlIngestManager::IsRunning());
  KvlIngestProfileEvent::Send(KvlIngestSubType::GetProfile, none,
                              KvlIngestResponseType::RESPONSE_UPDATE);
  EXPECT_TRUE(KvlIngestManager::QueuedEventsForTesting().empty());

  KvlIngestManager::RunWithoutSenderForTesting();
  EXPECT_TRUE(KvlIngestManager::IsRunning());
  KvlIngestProfileEvent::Send(KvlIngestSubType::GetProfile, none,
                              KvlIngestResponseType::RESPONSE_UPDATE);
  // Exactly one: the events sent earlier were dropped, not held back until the manager ran.
  EXPECT_EQ(KvlIngestManager::QueuedEventsForTesting().size(), 1u);
}

TEST(KvlIngestManagerTest, TheQueueKeepsTheNewest1001Events) {
  KvlIngestManager::RunWithoutSenderForTesting();
  // Null events are ignored by both ways into the queue.
  KvlIngestManager::PostEvent(nullptr);
  KvlIngestManager::AddEvent(nullptr);
  EXPECT_TRUE(KvlIngestManager::QueuedEventsForTesting().empty());

  // Keeps a reference to each event, so that the queue's ends can be compared by identity and the
  // queue's own references counted.
  std::vector<std::shared_ptr<KvlIngestEvent>> made;
  // 1002 events are one more than the queue holds. Posting the last, made[1001], pushes out
  // made[0], and made[1] becomes the front.
  for (int i = 0; i < 1002; ++i) {
    made.push_back(std::make_shared<KvlIngestNetworkEvent>(
        KvlIngestSubType::GetQisProfile, "c", "s", KvlStatusCode::Success, 0, i, "p", "x"));
    KvlIngestManager::PostEvent(made.back());
  }
  const auto queued = KvlIngestManager::QueuedEventsForTesting();
  ASSERT_EQ(queued.size(), 1001u);
  EXPECT_EQ(queued.front(), made[1]);  // the first one went
  EXPECT_EQ(queued.back(), made[1001]);
  EXPECT_EQ(made[0].use_count(), 1);  // released by the queue

  KvlIngestManager::CleanEventQ();
  EXPECT_TRUE(KvlIngestManager::QueuedEventsForTesting().empty());
}

// The fifth value has no name, so its number is written instead: state 4 gives "4".
TEST(KvlIngestManagerTest, StateNames) {
  const char* names[] = {"Initialization", "Running", "Pause", "Shutdown", "4"};
  for (int32_t state = 0; state <= 4; ++state) {
    KvlIngestManager::SetStateForTesting(static_cast<IngestManagerState>(state));
    EXPECT_EQ(KvlIngestManager::GetStateName(), names[state]);
  }
}

}  // namespace
}  // namespace talvo::kvl::internal
