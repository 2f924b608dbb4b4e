/*
 * Builds the installer's ingest events and hands them to the Ingest framework's queue. A shared
 * map of base fields is filled once by initialize(), then updated by the setters, by a background
 * thread that reads the processor's name, and from the user's profile just before an event is
 * built. The send methods put their arguments into a field map and pass it to
 * createAndSendEvent(), which joins it with a copy of the base fields. The add methods only fill a
 * caller's parameter map from the workflow's current state or from a status XML. A mutex guards
 * the base fields, and initialize() has to come before sending, since it starts the framework.
 */
#include "analytics_wrappers/ingest_wrapper.h"

#include <charconv>
#include <ctime>
#include <set>
#include <utility>
#include <vector>

#include "analytics/analytics_utils.h"
#include "analytics/ingest_manager.h"
#include "analytics/manager_singleton.h"
#include "analytics/service_hosts.h"
#include "analytics_wrappers/event_names.h"
#include "api/application_context.h"
#include "installer_log/installer_log.h"
#include "nelvoutils/hardware_utils.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/os_utils.h"
#include "nelvoutils/xml_parser.h"

namespace {

using Instance = AnalyticsFramework::ManagerSingleton<IngestWrapper>;
using Fields = IngestWrapper::EventParams;

constexpr char kIngestType[] = "pendra";
constexpr int32_t kShutdownWaitSeconds = 20;
constexpr int32_t kQueued = 2;
constexpr int32_t kStageEnvironment = 1;
constexpr int32_t kProductionEnvironment = 2;
constexpr int32_t kInstallProgressScreen = 13;

// A function-local static is made on first use, so the lock exists however early a test sets its
// reader.
std::mutex& ReaderMutex() {
  static std::mutex mutex;
  return mutex;
}

// An empty reader stands for the real hardware query; initialize() makes that choice. Read and
// write it only under ReaderMutex().
IngestWrapper::CpuDetailsReader& CpuReader() {
  static IngestWrapper::CpuDetailsReader reader;
  return reader;
}

// The key as the framework wants it: queued events are posted together only when they name
// their key by the same pointer, so each key text is kept once, for the process.
const char* StableKey(const std::string& key) {
  // A std::set never moves its elements, and nothing is erased here, so the returned pointer stays
  // valid after the lock is released and the same text gives the same pointer each time.
  static std::mutex mutex;
  static std::set<std::string> keys;
  std::lock_guard lock(mutex);
  return keys.insert(key).first->c_str();
}

// Can be null, so the callers here check the result and go on with fewer fields.
IApplicationContext* Context() {
  return IApplicationContext::getInstance();
}

// Without a context or a workflow manager this gives a default-made snapshot, so callers need no
// null check. Each call asks for a new one: code that needs fields from one moment must keep a
// single snapshot, as addErrorParams() does.
WorkflowSnapshot Snapshot() {
  IApplicationContext* context = Context();
  IWorkflowManager* workflow = context ? context->getWorkflowManager() : nullptr;
  return workflow ? workflow->snapshot() : WorkflowSnapshot{};
}

// The view mediator's sign-in flags: in the browser, and through a social
// identity provider.
std::pair<bool, bool> SignInFlags() {
  IApplicationContext* context = Context();
  IViewMediator* mediator = context ? context->getViewMediator() : nullptr;
  if (mediator == nullptr)
    return {false, false};
  return {mediator->showSSOInfo.load(), mediator->socialSignIn.load()};
}

// Leaves an earlier value in place when the new one is empty, so an unknown value neither erases a
// known one nor adds a blank field.
void SetUnlessEmpty(Fields& fields, const char* name, const std::string& value) {
  if (!value.empty())
    fields[name] = value;
}

// The fields that change during a run, from the user's profile and the
// context, each only when known.
void RefreshUserFields(Fields& base, const std::string& currentVersion) {
  // Writes into the map it is given, so the caller must hold the lock that guards it. What is
  // learned here stays for later events: if the profile's userId becomes empty, the last known one
  // is still sent.
  IApplicationContext* context = Context();
  if (context != nullptr) {
    if (IUserProfile* profile = context->getUserProfile()) {
      SetUnlessEmpty(base, "event.org_guid", profile->orgIdList);
      SetUnlessEmpty(base, "vdq.authGuid", profile->authId);
      SetUnlessEmpty(base, "vdq.account_type", profile->accountType);
      SetUnlessEmpty(base, "event.user_guid", profile->userId);
      SetUnlessEmpty(base, "user.service_level", profile->serviceLevel);
      SetUnlessEmpty(base, "user.service_code", profile->serviceCode);
      SetUnlessEmpty(base, "vdq.countryCode", profile->countryCode);
    }
    SetUnlessEmpty(base, "event.session_guid", context->sessionId);
    SetUnlessEmpty(base, "env.com.version", context->tvdVersion);
    SetUnlessEmpty(base, "consumer.version", context->tvdVersion);
    SetUnlessEmpty(base, "content.author", context->tvdVersion);
    // "ESD" is the one component name that this workflow does not replace; a configured name or
    // one ending in ":VDQ" becomes "JBW".
    if (context->isJBWWorkflow == "true" && base["env.com.name"] != "ESD")
      base["env.com.name"] = "JBW";
  }
  SetUnlessEmpty(base, "vdq.current_version", currentVersion);
}

void LogIngest(int level, const char* format, int32_t code) {
  InstallerLog(level, "Ingest", format, code);
}

}  // namespace

IngestWrapper* IngestWrapper::getInstance() {
  return &Instance::get();
}

void IngestWrapper::destroyInstance() {
  Instance::destroy();
}

void IngestWrapper::setInstanceForTesting(std::unique_ptr<IngestWrapper> instance) {
  Instance::replace(instance.release());
}

void IngestWrapper::setCpuDetailsReaderForTesting(CpuDetailsReader reader) {
  std::lock_guard lock(ReaderMutex());
  CpuReader() = std::move(reader);
}

// After this, the processor's name is either among the base fields or known to have failed, so a
// test can check the fields without racing the thread.
void IngestWrapper::waitForProcessorTaskForTesting() {
  if (cpuTask_.joinable())
    cpuTask_.join();
}

IngestWrapper::~IngestWrapper() {
  if (initialized_) {
    // The wait time has to be set before the shutdown that it applies to.
    IngestSetWaitTime(kShutdownWaitSeconds);
    IngestShutdown();
  }
  // The task writes into the base fields: it ends before they go.
  if (cpuTask_.joinable())
    cpuTask_.join();
}

// Works without a context too, with fewer fields. The fields are gathered in a local map first, so
// that the configuration lookups run without holding baseMutex_.
void IngestWrapper::initialize(bool preDeliveredLayout) {
  IApplicationContext* context = Context();
  const bool stage = context != nullptr && context->config.isNonProductionEnvironment();
  if (IngestInit(context ? context->getLogger() : nullptr,
                 stage ? kStageEnvironment : kProductionEnvironment, nullptr, nullptr) != 0) {
    InstallerLog(nelvo::kLogError, "IngestWrapper", "Failed to initialize Ingest framework");
  }
  // Set whatever IngestInit() answered, so the destructor runs the shutdown in either case.
  initialized_ = true;

  int32_t bitness = 0;
  if (GetCurrentOSBitness(bitness)) {
    InstallerLog(nelvo::kLogTrace, "Ingest", "os bitness Received is  %d", bitness);
  } else {
    InstallerLog(nelvo::kLogWarn, "Ingest", "Error getting the OS Bitness");
    // Puts back zero in case the failed call wrote something; the OS version field then ends in
    // ":0". With version 13.4.1 and a bitness of 64 the field reads "13.4.1:64".
    bitness = 0;
  }
  OSVersion version;
  GetCurrentOSVersion(version);
  const std::string major = std::to_string(version.major);
  const std::string minor = std::to_string(version.minor);
  const std::string osVersion = major + "." + minor + "." + std::to_string(version.patch);
  const std::string userAgent =
      std::string("Vandry/") + kInstallerVersion + "/Mac-" + major + "." + minor;

  Fields base = {
      {EventField::kWorkflow, "Bootstrap"},
      {"event.category", "DESKTOP"},
      {"event.offline", "false"},
      {"event.user_agent", userAgent},
      {"env.fw.name", isUpdate ? "update" : "fresh"},
      {"consumer.client_id", "SVDC"},
      {"consumer.name", "Talvo Vandry"},
      {"source.name", "VD Installer"},
      {"source.platform", AnalyticsFramework::getPlatformString()},
      {"source.version", kInstallerVersion},
      {"source.os_version", osVersion + ":" + std::to_string(bitness)},
  };
  std::string deviceGuid;
  AnalyticsFramework::getWorkflowId(deviceGuid, 0, false);
  base["event.device_guid"] = deviceGuid;

  // The name is settled by rising priority: this default, then the configured component, then
  // "ESD" for a pre-delivered layout, and last the context's own name. A context name "Foo" gives
  // "Foo:VDQ" even for a pre-delivered layout.
  std::string component = "VD Installer";
  if (context != nullptr) {
    ConfigXml& config = context->config;
    base["event.language"] = context->locale;
    SetUnlessEmpty(base, "event.visitor_guid", config.getVisitorGuid());
    SetUnlessEmpty(base, "event.referrer", config.getContextParamsMap()["vandry-referrer"]);
    SetUnlessEmpty(base, "exp.campaign_id", config.getCampaignId());
    SetUnlessEmpty(base, "exp.variation_id", config.getVariationId());
    SetUnlessEmpty(base, "env.svc.name", config.getContextSvcName());
    base["content.id"] = config.getSapCode();
    base["content.name"] = config.getProductName();
    if (IUserProfile* profile = context->getUserProfile())
      base["source.client_id"] = profile->clientId;
    std::string isNew;
    base["context.guid"] = config.getOrCreateContextGuid(isNew);
    // Anything but the exact text "true", an untouched empty string included, is sent as "false".
    base["context.init"] = isNew == "true" ? "true" : "false";
    base["context.params"] = config.getContextParamsAlt();
    base[EventField::kViewType] = context->isSilent ? "cli" : "ui";
    SetUnlessEmpty(base, "vdq.webContext", config.getContextParams());
    if (preDeliveredLayout)
      component = "ESD";
    else if (const std::string configured = config.getComponent(); !configured.empty())
      component = configured;
    if (const std::string name = config.getContextComName(); !name.empty())
      component = name + ":VDQ";
  } else {
    base[EventField::kViewType] = "ui";
    if (preDeliveredLayout)
      component = "ESD";
  }
  base["env.com.name"] = component;
  {
    std::lock_guard lock(baseMutex_);
    // Merged name by name rather than swapped in, so fields set earlier through the setters
    // survive unless this map holds the same name.
    for (auto& [name, value] : base)
      base_[name] = std::move(value);
  }

  // The processor's name can take a while: it joins the fields when known.
  if (cpuTask_.joinable())
    cpuTask_.join();
  CpuDetailsReader reader;
  {
    // Copies the reader under the lock and runs the copy without it, so a slow reader does not
    // block a test that sets another.
    std::lock_guard lock(ReaderMutex());
    reader = CpuReader();
  }
  if (!reader)
    reader = [](std::map<std::string, std::string>& details) {
      return HardwareUtils::GetCPUDetails(details);
    };
  // The thread uses this object through `this`, which is why the destructor joins it. Events sent
  // before it finishes go out without "source.device"; if the reader fails or gives no name, the
  // field is not set and only a warning is logged.
  cpuTask_ = std::thread([this, reader = std::move(reader)] {
    std::map<std::string, std::string> details;
    auto name = details.end();
    if (reader(details) && (name = details.find("name")) != details.end() &&
        !name->second.empty()) {
      setBaseField("source.device", name->second);
      return;
    }
    InstallerLog(nelvo::kLogWarn, "Ingest",
                 "Failed to get hardware CPU parameters from the machine");
  });
}

// An empty value is ignored, so the setters built on this can change a field but not clear it. For
// fields that the profile also supplies, a non-empty profile value replaces the one set here when
// the next event is built.
void IngestWrapper::setBaseField(const std::string& name, const std::string& value) {
  if (value.empty())
    return;
  std::lock_guard lock(baseMutex_);
  base_[name] = value;
}

void IngestWrapper::setUserGuid(const std::string& guid) {
  setBaseField("event.user_guid", guid);
}

void IngestWrapper::setServiceCode(const std::string& code) {
  setBaseField("user.service_code", code);
}

void IngestWrapper::setServiceLevel(const std::string& level) {
  setBaseField("user.service_level", level);
}

void IngestWrapper::setCountryCode(const std::string& code) {
  setBaseField("vdq.countryCode", code);
}

void IngestWrapper::setProxyCredentials(const std::string& userName, const std::string& password) {
  IngestSetProxyCredentials(userName.c_str(), password.c_str());
}

// Every event sent by this class passes through here. True means that the framework accepted the
// event for its queue, not that the service has received it.
bool IngestWrapper::createAndSendEvent(const Fields& fields) {
  const std::string apiKey = AnalyticsFramework::ServiceHosts::IngestApiKey();
  if (apiKey.empty()) {
    // The exchange lets only the first caller log, even with several threads sending, so a missing
    // key gives one warning per wrapper and not one per event.
    if (!noKeyLogged_.exchange(true))
      InstallerLog(nelvo::kLogWarn, "Ingest",
                   "No ingest API key is set: ingest events are not sent.");
    return false;
  }
  const char* project = StableKey(apiKey);
  char* handle = nullptr;
  if (IngestCreateEvent(&handle, project, kIngestType) != 0 || handle == nullptr) {
    InstallerLog(nelvo::kLogWarn, "Ingest", "Error in creating Ingest event.");
    return false;
  }
  Fields merged;
  {
    // The refresh and the copy happen under one lock, so the processor thread and the setters
    // cannot change the map in between. The framework calls below work on the copy, without the
    // lock.
    std::lock_guard lock(baseMutex_);
    RefreshUserFields(base_, currentVersion);
    merged = base_;
  }
  // emplace() does not replace an existing entry, so base fields win over the caller's: after
  // initialize(), a caller's "event.category" is dropped and "DESKTOP" is sent.
  for (const auto& [name, value] : fields)
    merged.emplace(name, value);
  // The workflow is the one exception to that rule: the caller's value replaces the base
  // "Bootstrap".
  if (auto workflow = fields.find(EventField::kWorkflow); workflow != fields.end())
    merged[EventField::kWorkflow] = workflow->second;

  for (const auto& [name, value] : merged) {
    // The first refused field gives up the whole event, so none is queued with fields missing.
    if (const int32_t code = IngestAddProperty(handle, name.c_str(), value.c_str()); code != 0) {
      LogIngest(nelvo::kLogWarn, "Error in adding parameter to ingest event.Ingest Error code : %d",
                code);
      return false;
    }
  }
  if (const int32_t code = IngestSendEvent(project, handle, kQueued); code != 0) {
    LogIngest(nelvo::kLogWarn, "Error in adding parameter to ingest event.Ingest Error code : %d",
              code);
    return false;
  }
  return true;
}

bool IngestWrapper::sendEvent(const std::string& tag, const std::string& subcategory,
                              const std::string& type, const std::string& subtype,
                              const std::string& value, const EventParams& params) {
  Fields fields = {{EventField::kSubcategory, subcategory},
                   {EventField::kType, type},
                   {EventField::kSubtype, subtype}};
  // Tag and value are left out when empty, which leaves the name free for `params`:
  // sendQuitEvent() relies on this to pass the remaining time as the event's value.
  SetUnlessEmpty(fields, EventField::kTag, tag);
  SetUnlessEmpty(fields, EventField::kValue, value);
  // Named arguments win over `params`. Subcategory, type and subtype are present even when empty,
  // so `params` cannot supply those.
  for (const auto& [name, text] : params)
    fields.emplace(name, text);
  return createAndSendEvent(fields);
}

bool IngestWrapper::sendErrorEvent(const std::string& tag, const std::string& subcategory,
                                   const std::string& subtype, int32_t errorCode,
                                   const std::string& errorType, const std::string& description,
                                   int32_t subErrorCode, const EventParams& params) {
  Fields fields = {{EventField::kSubcategory, subcategory},
                   {EventField::kType, "error"},
                   {EventField::kSubtype, subtype},
                   {EventField::kErrorType, errorType},
                   {EventField::kErrorDescription, description}};
  SetUnlessEmpty(fields, EventField::kTag, tag);
  // Zero means no error code, and a sub-code is sent only along with a code: 5 and 7 send both, 0
  // and 7 send neither. `params` can still supply either field when it is left out here.
  if (errorCode != 0) {
    fields[EventField::kErrorCode] = std::to_string(errorCode);
    if (subErrorCode != 0)
      fields[EventField::kSubErrorCode] = std::to_string(subErrorCode);
  }
  for (const auto& [name, text] : params)
    fields.emplace(name, text);
  return createAndSendEvent(fields);
}

// The sort for an event about the current screen. sendQuitEvent() has its own mapping: screens 1
// and 2 are "Elevation+SSO" here but "SSO" or "PELK" there, and screens 0 and 15 have no
// subcategory there. A new screen number needs a look at both.
std::string IngestWrapper::getSubCategoryForScreen() {
  const int32_t screen = Snapshot().screenId;
  switch (screen) {
    case 0:
      return "Boot Strap";
    case 1:
    case 2:
    case 15:
      return "Elevation+SSO";
    case 10:
    case 11:
      return "Survey";
    case 12:
      return "PII";
    case 13:
    case 14:
      return getInstallWorkflowName();
    default:
      if (screen >= 3 && screen <= 9)
        return SignInFlags().first ? "SSO" : "PELK";
      return "";
  }
}

// The event is sent from any screen; one outside the ranges below just has an empty subcategory.
// The value tells the social sign-in from the plain one, and only when the sign-in is not in the
// browser.
void IngestWrapper::sendQuitEvent() {
  const int32_t screen = Snapshot().screenId;
  EventParams params;
  std::string subcategory;
  std::string value;
  if (screen >= 1 && screen <= 9) {
    const auto [inBrowser, social] = SignInFlags();
    subcategory = inBrowser ? "SSO" : "PELK";
    if (!inBrowser)
      value = social ? "social-pelk" : "pelk";
  } else if (screen == 10 || screen == 11) {
    subcategory = "Survey";
  } else if (screen == 12) {
    subcategory = "PII";
  } else if (screen == kInstallProgressScreen) {
    subcategory = getInstallWorkflowName();
    // Only this screen adds progress, and `value` stays empty here so that the event's value from
    // these parameters is kept by sendEvent().
    addProgressParams(params);
  } else if (screen == 14) {
    subcategory = getInstallWorkflowName();
  }
  addErrorParams(params);
  addPageParams(params);
  sendEvent(EventName::kQuitClicked, subcategory, "click", "quit", value, params);
}

void IngestWrapper::addProgressParams(EventParams& params) {
  const ProgressSharedState progress = Snapshot().progress;
  // The lower estimate goes out in milliseconds, the upper one below in minutes: 3 minutes give
  // "180000". Widening before the multiplication matters, as anything over 35791 minutes would
  // overflow 32 bits.
  params[EventField::kValue] =
      std::to_string(static_cast<int64_t>(progress.minutesLeftMin) * 60000);
  params["vdq.minutes_left_max"] = std::to_string(progress.minutesLeftMax);
  params[EventField::kCount] = std::to_string(progress.percent);
}

// Splits the workflow's error text into a code and a type. "P123" gives code "123" and type "qfx",
// while a text without a known letter is sent whole with type "kep". With no error text, neither
// field is touched.
void IngestWrapper::addErrorParams(EventParams& params) {
  const WorkflowSnapshot snapshot = Snapshot();
  const std::string& text = snapshot.errorCodeText;
  if (!text.empty()) {
    static const std::pair<char, const char*> kKinds[] = {
        {'P', "qfx"}, {'C', "vdnm"}, {'K', "kep"}};
    params[EventField::kErrorCode] = text;
    params[EventField::kErrorType] = "kep";
    for (const auto& [letter, type] : kKinds) {
      if (text[0] != letter)
        continue;
      int64_t number = 0;
      const char* begin = text.data() + 1;
      const char* end = text.data() + text.size();
      // The letter is cut off only when a non-zero number that fits 64 bits follows it: "P0",
      // "Pabc" and a lone "P" stay whole with type "kep". Parsing stops at the first non-digit,
      // but the whole rest is sent, so "C12x" gives "12x".
      if (std::from_chars(begin, end, number).ec == std::errc() && number != 0) {
        params[EventField::kErrorCode] = text.substr(1);
        params[EventField::kErrorType] = type;
      }
    }
  }
  SetUnlessEmpty(params, EventField::kSubErrorCode, snapshot.errorDetail);
  SetUnlessEmpty(params, EventField::kErrorDescription, snapshot.errorDescription);
}

void IngestWrapper::addPageParams(EventParams& params) {
  const WorkflowSnapshot snapshot = Snapshot();
  IApplicationContext* context = Context();
  const int64_t shown = context ? context->screenStartTime.load() : 0;
  params[EventField::kPageName] = snapshot.screenName;
  // The start time is subtracted from std::time(), so screenStartTime must hold seconds since the
  // epoch: a start of 1700000000 read at 1700000042 gives "42".
  params["vdq.screen_time_elapsed"] =
      std::to_string(static_cast<int64_t>(std::time(nullptr)) - shown);
  params[EventField::kSequence] = snapshot.stateName;
}

// Copies each param of the install result into `params` under a "vdq." prefix and lists them in
// `summary`. On invalid XML it returns false with `params` untouched and `summary` empty; valid
// XML without any param returns true, also with an empty summary.
bool IngestWrapper::addQFXStatusData(const std::string& statusXml, EventParams& params,
                                     std::string& summary) {
  InstallerLog(nelvo::kLogTrace, "Ingest", "Inside addQFXStatusData | QFXStatusXML: %s",
               statusXml.c_str());
  summary.clear();
  NelvoUtils::XMLParser parser;
  if (!parser.initWithXMLString(statusXml)) {
    InstallerLog(nelvo::kLogWarn, "Ingest", "Inside addQFXStatusData | Invalid XML");
    return false;
  }
  int32_t count = 0;
  NelvoUtils::TLNodeList list =
      parser.getNodeListForXQuery("//install_result/qev_params/param", &count);
  for (int32_t i = 0; i < count; ++i) {
    NelvoUtils::XMLNodeHandle node = parser.getNodeAtIndexFromNodeList(list, i);
    const std::string name = "vdq." + parser.getAttributeMapFromNode(node)["name"];
    const NelvoUtils::XMLParser::StringMap text = parser.getMapOfNode(node);
    // A node without a value gives an empty map, whose begin() must not be dereferenced; the param
    // is then kept with an empty value.
    const std::string value = text.empty() ? "" : text.begin()->second;
    // A param "A" with text "1" becomes "vdq.A" = "1" and adds "vdq.A : 1 {{|}} " to the summary.
    // If a name comes twice, the last value stays in `params` while the summary shows both.
    params[name] = value;
    summary += name + " : " + value + " {{|}} ";
  }
  return true;
}
