/*
 * Walks the catalogue's versions and judges each by its script or, lacking one, by its
 * operating-system ranges, until one can be installed or one blocks. findLatestApplicableVersion
 * drives the walk and writes every refusal into both event maps; runCompatibilityScript and
 * checkOSRanges only judge. The script needs the hardware summary, which fetchHardwareSummary can
 * collect in the background, so the script path first waits until fetching_ is false. startMutex_
 * covers starting and joining the thread, summaryMutex_ the text and the flag. Where both are
 * needed, startMutex_ is taken first.
 */
#include "services/compatibility_check.h"

#include <json/json.h>

#include <memory>

#include "analytics_wrappers/event_names.h"
#include "api/application_context.h"
#include "installer_log/installer_log.h"
#include "nelvoutils/hardware_utils.h"
#include "nelvoutils/js_utils.h"
#include "nelvoutils/json_utils.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/os_utils.h"
#include "nelvoutils/string_utils.h"
#include "services/products_data.h"

namespace {

constexpr char kClass[] = "CompatibilityCheck";

// Verdicts on a single version. They are not the return values of findLatestApplicableVersion,
// where 2 means that an older version can be installed and not that one is blocked.
enum Verdict : int32_t {
  kCompatible = 0,
  kUndecided = 1,
  kBlocked = 2,
  kWarning = 3,
  kFailure = 4,
};

// Null without a context, so what receives it has to cope with having no logger.
nelvo::Logger* ContextLogger() {
  IApplicationContext* context = IApplicationContext::getInstance();
  return context ? context->getLogger() : nullptr;
}

// A member read as text; anything but a string reads as empty.
std::string TextMember(const Json::Value& object, const char* key) {
  // JsonCpp does not allow looking up a key in an array, string or number, so the kind is tested
  // first.
  if (!object.isObject())
    return "";
  // A missing key gives a null value, which is no string and so reads as empty, as does a number.
  const Json::Value& member = object[key];
  return member.isString() ? member.asString() : std::string();
}

// Takes a copy, so the caller's version keeps its dots. "5.1.0" becomes "5_1_0" for use inside a
// parameter name.
std::string Underscored(std::string version) {
  for (char& c : version) {
    if (c == '.')
      c = '_';
  }
  return version;
}

// Every part between dashes, empty ones included ("10.15-" gives two).
std::vector<std::string> SplitAtDashes(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Text without a dash comes back as one part, which is how checkOSRanges tells an exact version
  // from a range. "-12.0" gives an empty part and "12.0".
  for (;;) {
    const size_t dash = text.find('-', start);
    if (dash == std::string::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dash - start));
    start = dash + 1;
  }
}

void UpdateMinimum(std::string& minimum, const std::string& bound) {
  // A result of 1 means that the minimum so far is newer than the bound, so the value only moves
  // down. Bounds 12.0, 10.15 and 11.0 in that order leave 10.15.
  if (minimum.empty() || CompareVersionStrings(minimum, bound) == 1) {
    minimum = bound;
    InstallerLog(nelvo::kLogDebug, kClass, "Updating minimumOSVersionRequired to: %s",
                 minimum.c_str());
  }
}

// The fields every refusal writes into the ingest parameters: the refusal
// goes in front of those already listed.
void RecordRefusal(ICompatibilityCheck::EventParams& ingest, const char* code, const char* kind,
                   const std::string& version) {
  // Kind and code are overwritten, so they describe the latest refusal, while the description
  // below keeps them all.
  ingest[EventField::kErrorType] = "kep";
  ingest[EventField::kErrorCode] = code;
  std::string& desc = ingest[EventField::kErrorDescription];
  // The right side is complete before the assignment, so the old text is still there to append.
  // Refusing 5.2 and then 5.1 puts the entry for 5.1 first, and each entry is followed by the
  // separator.
  desc = kind + version + " {{|}} " + desc;
}

void RecordFailingTypes(ICompatibilityCheck::EventParams& hosted,
                        ICompatibilityCheck::EventParams& ingest, const std::string& version,
                        const std::string& types) {
  // The version is part of the key, so the failing types of several versions stand side by side.
  hosted["failingParams_" + Underscored(version)] = types;
  ingest[EventField::kFailingParamsPrefix + Underscored(version)] = types;
}

}  // namespace

CompatibilityCheck::~CompatibilityCheck() {
  // Held to the end so that no new collection can start between the wait and the join.
  std::lock_guard start(startMutex_);
  waitForSummary();
  // A zero handle means that there is no thread to join.
  if (hardwareSummaryThread.getHandle() != pthread_t{})
    hardwareSummaryThread.join();
}

void CompatibilityCheck::waitForSummary() {
  std::unique_lock lock(summaryMutex_);
  // The predicate returns at once when no collection runs and absorbs spurious wake-ups. The lock
  // is released on return, so fetching_ stays false afterwards only for a caller that holds
  // startMutex_.
  summaryDone_.wait(lock, [this] { return !fetching_; });
}

std::string CompatibilityCheck::hardwareSummary() {
  // The copy is made under the lock, so the caller may use it while a new collection is stored.
  std::lock_guard lock(summaryMutex_);
  return hardwareSummaryJson;
}

// Both modes share one body: with true, a thread is started whose entry function calls back with
// false.
bool CompatibilityCheck::fetchHardwareSummary(bool inThread) {
  if (inThread) {
    // Kept through wait, join and create, so two starters cannot both use the thread object. The
    // collecting thread never takes this mutex, so waiting for it here cannot deadlock.
    std::lock_guard start(startMutex_);
    waitForSummary();
    // The previous thread has to be joined before create() uses the same object again.
    if (hardwareSummaryThread.getHandle() != pthread_t{})
      hardwareSummaryThread.join();
    {
      std::lock_guard lock(summaryMutex_);
      // Set before the thread exists. Set afterwards, it could overwrite the false of a collection
      // that had already finished, and every later wait would hang.
      fetching_ = true;
    }
    if (hardwareSummaryThread.create(&CompatibilityCheck::fetchHardwareSummaryThreadProc, this))
      return true;
    {
      std::lock_guard lock(summaryMutex_);
      // No thread will clear the flag now, so it is taken back here and the waiters are woken.
      fetching_ = false;
    }
    summaryDone_.notify_all();
    InstallerLog(nelvo::kLogWarn, kClass,
                 "failed to create a new Fetch Hardware Summary Workflow thread.");
    return false;
  }

  InstallerLog(nelvo::kLogInfo, kClass, "Fetching Hardware Summary");
  // Collected aside so that a reader never sees half a summary; a failed
  // collection keeps what it wrote, as the summary's own contract says.
  std::string summary = hardwareSummary();
  if (!HardwareUtils::FetchHardwareSummary(summary, ContextLogger()))
    InstallerLog(nelvo::kLogError, kClass, "Failed to get HardwareUtils JSON");
  {
    // The lock covers just the move. The collection ran without it, so readers are not held up
    // while the hardware is queried.
    std::lock_guard lock(summaryMutex_);
    hardwareSummaryJson = std::move(summary);
  }
  InstallerLog(nelvo::kLogInfo, kClass, "Fetching Hardware Summary done");
  return true;
}

void CompatibilityCheck::fetchHardwareSummaryThreadProc(void* self) {
  // The bare pointer stays valid because the destructor joins this thread before the object goes.
  auto* check = static_cast<CompatibilityCheck*>(self);
  check->fetchHardwareSummary(false);
  {
    // Cleared under the mutex, so a waiter cannot test the old value and then miss the
    // notification. Notifying after the unlock is fine: the destructor may wake early, but it
    // still joins this thread.
    std::lock_guard lock(check->summaryMutex_);
    check->fetching_ = false;
  }
  check->summaryDone_.notify_all();
}

int32_t CompatibilityCheck::runCompatibilityScript(const std::string& script,
                                                   CompatibilityCheckResult& result,
                                                   std::string& failingTypes) {
  InstallerLog(nelvo::kLogTrace, kClass, "Waiting to executing script for hardware checks");
  // Comes before the test for an empty script, so even a call without one waits for a running
  // collection.
  waitForSummary();
  if (script.empty()) {
    InstallerLog(nelvo::kLogWarn, kClass, "Empty compatibilityCheckScript. Skipping check.");
    return kUndecided;
  }

  IApplicationContext* context = IApplicationContext::getInstance();
  Json::Value info(Json::objectValue);
  info["context"] = "KEP";
  info["locale"] = context ? context->locale : std::string();
  const std::string clientInfo = JsonUtils::WriteCompact(info);
  InstallerLog(nelvo::kLogInfo, kClass, "clientInfoJsonString: %s:", clientInfo.c_str());

  InstallerLog(nelvo::kLogTrace, kClass, "Executing script for hardware checks");
  std::string reply;
  // The function gets two JSON texts, client info and summary, and its reply comes back as text to
  // be parsed below.
  if (!JSUtils::EvaluateScriptFunction(script, "checkCompatibility",
                                       {clientInfo, hardwareSummary()}, reply, ContextLogger())) {
    InstallerLog(nelvo::kLogWarn, kClass,
                 "Script execution for checking system requirements has failed. Assuming system "
                 "requirements are satisfied");
    return kUndecided;
  }
  InstallerLog(nelvo::kLogInfo, kClass,
               "Script execution for checking system requirements has succeeded with result: %s.",
               reply.c_str());

  Json::Value parsed;
  Json::CharReaderBuilder builder;
  builder["collectComments"] = true;
  std::string errors;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  // On an unreadable reply neither result nor failingTypes is touched.
  if (!reader->parse(reply.data(), reply.data() + reply.size(), &parsed, &errors))
    return kUndecided;

  const std::string checkResult = TextMember(parsed, "checkResult");
  // Returns before the failing list is read, so a passing version leaves no messages.
  if (checkResult == "success")
    return kCompatible;

  if (parsed.isObject()) {
    // A copy that serves only the log line; the verdict is still read from the reply itself.
    Json::Value extended = parsed;
    IProductsData* products = context ? context->getProductsData() : nullptr;
    extended["systemRequirementURL"] = products ? products->getSystemRequirementURL() : "";
    const std::string text = JsonUtils::WriteCompact(extended);
    InstallerLog(nelvo::kLogInfo, kClass,
                 "New json as a result of js execution and sys Requiremnt url: %s.", text.c_str());
  }

  // A reply of another shape than the contract's reads as one without the
  // missing parts.
  const Json::Value failingList =
      parsed.isObject() ? parsed["failingList"] : Json::Value(Json::arrayValue);
  std::string types;
  if (failingList.isArray()) {
    for (Json::ArrayIndex i = 0; i < failingList.size(); ++i) {
      // Types "ram" and "gpu" give "ram ,gpu". An entry without a type still gets its separator
      // and, below, its message slot, so the positions stay in step.
      types += TextMember(failingList[i], "type");
      if (i + 1 < failingList.size())
        types += " ,";
      result.failingMessages.push_back(TextMember(failingList[i], "message"));
    }
  }
  failingTypes = types;

  if (checkResult == "warn") {
    result.failKind = 0;
    return kWarning;
  }
  if (checkResult == "fail") {
    result.failKind = 1;
    // Only the exact action "block" blocks, and only together with "fail"; a warning's action is
    // not looked at.
    return TextMember(parsed, "action") == "block" ? kBlocked : kFailure;
  }
  return kUndecided;
}

bool CompatibilityCheck::checkOSRanges(const std::vector<std::string>& ranges,
                                       const std::string& running, std::string& minimumOSVersion) {
  if (ranges.empty()) {
    InstallerLog(nelvo::kLogInfo, kClass,
                 "No range list to check. So assuming it to satisfy OS Requirements");
    return true;
  }
  // Empty texts are passed over without counting as a match, so a list that holds nothing else
  // ends in false, unlike an empty list.
  for (const std::string& range : ranges) {
    InstallerLog(nelvo::kLogDebug, kClass, "Checking for Range is: %s", range.c_str());
    if (range.empty())
      continue;
    const std::vector<std::string> parts = SplitAtDashes(range);
    bool passes = false;
    if (parts.size() == 1) {
      // The minimum is updated before the comparison, so it also takes in the bound of the range
      // that passes.
      UpdateMinimum(minimumOSVersion, parts[0]);
      passes = CompareVersionStrings(running, parts[0]) == 0;
    } else {
      const std::string& low = parts[0];
      const std::string& high = parts[1];
      if (!low.empty())
        UpdateMinimum(minimumOSVersion, low);
      // Both ends count as inside, and an empty end is open. For "10.15-12.0" a running 11.2.0
      // compares above the first and below the second, so it passes.
      const bool aboveLow = low.empty() || CompareVersionStrings(running, low) >= 0;
      const bool belowHigh = high.empty() || CompareVersionStrings(running, high) <= 0;
      passes = aboveLow && belowHigh;
    }
    if (passes) {
      InstallerLog(nelvo::kLogDebug, kClass, "Validated Range is: %s", range.c_str());
      return true;
    }
  }
  return false;
}

int32_t CompatibilityCheck::findLatestApplicableVersion(CompatibilityCheckResult& result,
                                                        std::string& minimumOSVersionRequired,
                                                        EventParams& hostedParams,
                                                        EventParams& ingestParams) {
  std::string running;
  OSVersion current;
  // If the version cannot be read, running stays empty and goes into the range comparisons like
  // that.
  if (GetCurrentOSVersion(current))
    GetOSVersionStringFromOSVersion(current, running);

  // The catalogue is this library's own class; the context hands it out by
  // its seam.
  IApplicationContext* context = IApplicationContext::getInstance();
  // Null without a context or catalogue, and also for another implementation of the interface. All
  // of these read as an empty version list and end in 0 below, so products is not null inside the
  // loop.
  auto* products = dynamic_cast<ProductsData*>(context ? context->getProductsData() : nullptr);
  const std::vector<std::string> versions =
      products ? products->getProductVersions() : std::vector<std::string>();
  if (versions.empty()) {
    InstallerLog(nelvo::kLogInfo, kClass,
                 "Product Version List is empty. So returning true for OS Checks ");
    return 0;
  }

  // True until an applicable version has been refused. It decides which version is reported as the
  // latest, whose messages reach the dialog, and whether success returns 0 or 2. Versions that do
  // not apply leave it alone.
  bool first = true;
  for (const std::string& version : versions) {
    if (!products->isVersionApplicable(version))
      continue;
    if (first) {
      hostedParams["latestApplicableVersion"] = version;
      ingestParams[EventField::kLatestApplicableVersion] = version;
    }
    InstallerLog(nelvo::kLogDebug, kClass, "Getting CompatibilityCheckScript for version '%s'",
                 version.c_str());
    const std::string script = products->getCompatibilityCheckScript(version);

    if (!script.empty()) {
      CompatibilityCheckResult scriptResult;
      std::string types;
      const int32_t verdict = runCompatibilityScript(script, scriptResult, types);
      // No verdict does not stop the version: the error is recorded, then control falls through to
      // the part that installs it, with first unchanged.
      if (verdict == kUndecided) {
        InstallerLog(nelvo::kLogWarn, kClass, "Some error occured while executing script");
        hostedParams["executionError"] = "true";
        ingestParams[EventField::kExecutionError] = "true";
        RecordRefusal(ingestParams, "706", "ExecutionError:", version);
      } else if (verdict == kBlocked) {
        InstallerLog(nelvo::kLogWarn, kClass,
                     "Current system is incompatibile for version '%s'. Showing error.",
                     version.c_str());
        // A block ends the walk, so older versions are not tried even if they would fit.
        hostedParams["versionBlocking"] += version;
        ingestParams[EventField::kVersionBlocking] += version;
        RecordFailingTypes(hostedParams, ingestParams, version, types);
        RecordRefusal(ingestParams, "706", "VersionBlocking:", version);
        if (first)
          result = scriptResult;
        return 1;
      } else if (verdict == kWarning || verdict == kFailure) {
        InstallerLog(nelvo::kLogWarn, kClass,
                     "Current system is incompatibile for version '%s'. Checking previous "
                     "versions.",
                     version.c_str());
        // Grows by one entry per skipped version, each with its comma: "5.2,5.1,".
        hostedParams["versionsSkippedDueToScript"] += version + ",";
        ingestParams[EventField::kVersionsSkippedDueToScript] += version + ",";
        RecordFailingTypes(hostedParams, ingestParams, version, types);
        RecordRefusal(ingestParams, "706", "VersionSkippedDueToScript:", version);
        // The dialog is about the newest applicable version, so messages of older ones are
        // dropped.
        if (first) {
          result = scriptResult;
          first = false;
        }
        continue;
      }
    } else {
      InstallerLog(nelvo::kLogInfo, kClass,
                   "CompatibilityCheckScript not present for version '%s'. Getting OS Range List.",
                   version.c_str());
      std::vector<std::string> ranges;
      products->getOSRangeList(version, ranges);
      std::string minimum;
      if (!checkOSRanges(ranges, running, minimum)) {
        hostedParams["versionsSkippedDueToOSRange"] += version + ",";
        ingestParams[EventField::kVersionsSkippedDueToOsRange] += version + ",";
        RecordRefusal(ingestParams, "707", "VersionSkippedDueToOSRange:", version);
        if (first) {
          // With ranges "10.13-10.14" and "11.0-" the minimum is 10.13. A running 10.12.6 is
          // older, so 10.13 is reported; 10.15.7 fits neither range but is not older, so it lies
          // in a gap and the caller's minimum stays untouched.
          if (CompareVersionStrings(running, minimum) == -1) {
            InstallerLog(nelvo::kLogWarn, kClass,
                         "Current OS '%s' is incompatibile for version '%s'. Minimum required OS "
                         "is '%s'. Checking previous versions.",
                         running.c_str(), version.c_str(), minimum.c_str());
            minimumOSVersionRequired = minimum;
          } else {
            InstallerLog(nelvo::kLogWarn, kClass,
                         "Current OS '%s' is incompatibile for version '%s' and it lies in "
                         "between required OS ranges. Checking previous versions.",
                         running.c_str(), version.c_str());
          }
          first = false;
        } else {
          InstallerLog(nelvo::kLogWarn, kClass,
                       "Current OS '%s' is incompatibile for version '%s'. Checking previous "
                       "versions.",
                       running.c_str(), version.c_str());
        }
        continue;
      }
    }

    // Reached by a passing script, an undecided one, or ranges that pass; the skipped versions
    // have gone on to the next round and a blocked one has returned.
    hostedParams["versionGettingInstalled"] = version;
    ingestParams[EventField::kVersionGettingInstalled] = version;
    if (first) {
      InstallerLog(nelvo::kLogInfo, kClass, "Latest product version '%s' can be installed",
                   version.c_str());
      return 0;
    }
    InstallerLog(nelvo::kLogInfo, kClass, "Previous product version '%s' can be installed",
                 version.c_str());
    return 2;
  }
  // Also reached when no listed version was applicable; then no latest version was recorded and
  // result is as the caller passed it.
  InstallerLog(nelvo::kLogWarn, kClass, "All the versions are incompatibile. Showing Error.");
  return 1;
}
