/*
 * Carries out commands by writing each as an XML request file and starting a helper program with
 * that file's path. SetProxyCredentials, UpdateIdentity and Signout go through HandOver, which
 * does not wait and leaves the file to a started helper. The three storage commands go through
 * RunKeychainCommand, which waits for an answer and removes the file itself. Both routes share
 * CreateXMLForModeAndData and LaunchKVLU. The process-wide instance and the cached helper path
 * each have their own mutex.
 */
#include "signin/transport/kvlu_commands.h"

#include "platform/program_placement.h"
#include "signin/foundation/kvl_status_code.h"
#include "signin/foundation/shared_locations.h"
#include "signin/foundation/signin_os_utils.h"
#include "signin/foundation/with_logger.h"
#include "signin/transport/in_memory_storage.h"

namespace talvo::kvl::internal {
namespace {

// The arguments are evaluated inside the lambda, so only when WithLogger runs it; keep side
// effects out of them.
#define KVLU_ERROR(...) WithLogger(kLogName, [&](Logger& logger) { logger.Error("", __VA_ARGS__); })
#define KVLU_TRACE(...) WithLogger(kLogName, [&](Logger& logger) { logger.Trace(__VA_ARGS__); })

constexpr char kLogName[] = "KvluCommands";
// Doubles as the start value of a helper's status and as the result of a storage command whose
// helper could not be started.
constexpr int32_t kHelperNotRun = 4;
constexpr int32_t kSaveFailed = 1;    // SecureStorageStatus: an error no other value describes
constexpr int32_t kReadFailed = 3;    // SecureStorageStatus: data retrieval failed
// The same number as kReadFailed but from another set of codes; compare it only with results of
// the identity services.
constexpr int32_t kAccessDenied = 3;  // QISConnectorStatus
constexpr int32_t kPasswordChanged = 34;
constexpr int32_t kInvalidParam = static_cast<int32_t>(KvlStatusCode::InvalidParam);
constexpr int32_t kTokenFetchFailed = static_cast<int32_t>(KvlStatusCode::ErrorFetchingAccessToken);
constexpr int32_t kGenericFailure = static_cast<int32_t>(KvlStatusCode::GenericFailure);
// How long a keychain command waits for the helper's answer.
constexpr std::chrono::seconds kAnswerLimit{30};

struct Singleton {
  std::mutex mutex;
  std::shared_ptr<KvluCommands> instance;
};

Singleton& TheSingleton() {
  // Never deleted, so the mutex and the instance stay usable for calls made while static objects
  // are being destroyed at exit.
  static auto* const singleton = new Singleton;
  return *singleton;
}

}  // namespace

// callerId counts only for the call that creates the instance. After GetInstance("a"),
// GetInstance("b") returns the same object, until ResetInstance drops it.
std::shared_ptr<KvluCommands> KvluCommands::GetInstance(const std::string& callerId) {
  Singleton& singleton = TheSingleton();
  std::lock_guard lock(singleton.mutex);
  if (!singleton.instance)
    singleton.instance = std::make_shared<KvluCommands>(callerId);
  return singleton.instance;
}

int32_t KvluCommands::ResetInstance() {
  // Declared outside the locked block so that, if this is the last reference, the object is
  // destroyed after the mutex is released. Callers still holding a pointer keep the old object
  // alive.
  std::shared_ptr<KvluCommands> dropped;
  {
    Singleton& singleton = TheSingleton();
    std::lock_guard lock(singleton.mutex);
    dropped.swap(singleton.instance);
  }
  return 0;
}

int32_t KvluCommands::SetProxyCredentials(const std::string& userName,
                                          const std::string& password) {
  KvluRequestData request;
  request.mode = kKvluModeProxyCredentials;
  request.proxyUserName = userName;
  request.proxyPassword = password;
  return HandOver("SetProxyCredentials", request, kKvluFlagProxyCredentials);
}

// userProfile works both ways: a filled one is used as it is and skips the fetch, an empty one is
// fetched and handed back to the caller. It is empty again after a failed fetch.
int32_t KvluCommands::UpdateIdentity(const std::string& deviceToken, const std::string& deviceId,
                                     std::string& userProfile) {
  if (deviceToken.empty() || deviceId.empty()) {
    KVLU_ERROR("%s called with invalid parameters", "UpdateIdentity");
    return kInvalidParam;
  }
  if (userProfile.empty()) {
    if (auto identity = GetKvluIdentityServices()) {
      const int32_t fetched =
          identity->FetchAccessTokenFromDeviceToken(deviceToken, deviceId, userProfile);
      if (fetched != 0) {
        KVLU_ERROR(
            "Not Launching Talvo Licensing Bridge since Fetch Access Token failed with error %d",
            fetched);
        // Only these two codes invalidate the token. A result of 34 does so and returns
        // kTokenFetchFailed; any other nonzero code returns the same status but leaves the token
        // alone.
        if (fetched == kAccessDenied || fetched == kPasswordChanged)
          identity->HandleTokenInvalidation();
        userProfile.clear();
        return kTokenFetchFailed;
      }
    }
  }
  // Reached with an empty profile when there are no identity services or when a successful fetch
  // delivered nothing.
  if (userProfile.empty())
    return kGenericFailure;
  // Stored before the hand-over, so both values remain in memory even if the helper does not
  // start.
  InMemoryStorage* memory = InMemoryStorage::GetInstance();
  memory->SetPrincipal(deviceToken);
  memory->SetIdentifierForQISInteraction(deviceId);
  KvluRequestData request;
  request.mode = kKvluModeUpdateIdentity;
  request.deviceToken = deviceToken;
  request.deviceId = deviceId;
  request.userProfile = userProfile;
  return HandOver("UpdateIdentity", request, kKvluFlagUpdateIdentity);
}

int32_t KvluCommands::Signout(const std::string& userGuid) {
  if (userGuid.empty()) {
    KVLU_ERROR("%s called with invalid parameters", "Signout");
    return kInvalidParam;
  }
  KvluRequestData request;
  request.mode = kKvluModeSignout;
  request.userGuid = userGuid;
  return HandOver("Signout", request, kKvluFlagSignout);
}

int32_t KvluCommands::KVLUSaveToStorage(const std::string& resourceName, const std::string& key,
                                        const std::string& data) {
  KvluRequestData request;
  request.mode = kKvluModeSaveItem;
  request.resourceName = resourceName;
  request.key = key;
  request.data = data;
  // The item to save travels in the request file; whatever text the helper answers is dropped.
  std::string scratch;
  return RunKeychainCommand("KVLUSaveToStorage", request, kKvluFlagSaveItem, scratch, kSaveFailed);
}

int32_t KvluCommands::KVLUGetItemFromStorage(const std::string& resourceName,
                                             const std::string& key, std::string& data) {
  KvluRequestData request;
  request.mode = kKvluModeGetItem;
  request.resourceName = resourceName;
  request.key = key;
  // data changes only if the helper answered; on kHelperNotRun or kReadFailed the caller's string
  // is as it was.
  return RunKeychainCommand("KVLUGetItemFromStorage", request, kKvluFlagGetItem, data, kReadFailed);
}

int32_t KvluCommands::KVLUDeleteItemFromStorage(const std::string& resourceName,
                                                const std::string& key) {
  KvluRequestData request;
  request.mode = kKvluModeDeleteItem;
  request.resourceName = resourceName;
  request.key = key;
  std::string scratch;
  return RunKeychainCommand("KVLUDeleteItemFromStorage", request, kKvluFlagDeleteItem, scratch,
                            kSaveFailed);
}

// Returns 0 once the helper has started, which says nothing about whether the command succeeded.
// The status and scratch arguments exist only because LaunchKVLU requires them.
int32_t KvluCommands::HandOver(const char* command, const KvluRequestData& request,
                               const char* flag) {
  const std::string file = CreateXMLForModeAndData(request);
  if (file.empty()) {
    KVLU_ERROR("%s unable to create XML for processing", command);
    return kGenericFailure;
  }
  int32_t status = kHelperNotRun;
  std::string scratch;
  const int32_t launched = LaunchKVLU(flag, file, status, scratch, false, true);
  // A started helper owns the file; otherwise nobody will read it.
  if (launched == 0)
    requestFiles_.HandedOver(file);
  else
    KvluRequestFiles::Remove(file);
  return launched;
}

// Separates three outcomes: kHelperNotRun when there is no request file or no process,
// failedStatus when the helper ran without a usable answer, and otherwise the helper's own status.
// For example, a read whose helper is stopped after 30 seconds has launched == 0 and answered ==
// false, so it returns 3.
int32_t KvluCommands::RunKeychainCommand(const char* command, const KvluRequestData& request,
                                         const char* flag, std::string& data,
                                         int32_t failedStatus) {
  const std::string file = CreateXMLForModeAndData(request);
  if (file.empty()) {
    KVLU_ERROR("%s unable to create XML for processing", command);
    return kHelperNotRun;
  }
  int32_t status = kHelperNotRun;
  // Works on a copy, written back only after a real answer, so partial output never reaches the
  // caller.
  std::string answer = data;
  bool answered = false;
  const int32_t launched = LaunchKVLU(flag, file, status, answer, true, true, &answered);
  KvluRequestFiles::Remove(file);  // the helper has ended, one way or another
  if (launched != 0)
    return kHelperNotRun;
  if (!answered)
    return failedStatus;
  data = answer;
  return status;
}

// Returns the path of the written file, or an empty string for an unknown mode or a failed write;
// callers test for empty before launching.
std::string KvluCommands::CreateXMLForModeAndData(const KvluRequestData& request) {
  std::string xml;
  if (!PrintKvluRequest(request, xml)) {
    KVLU_ERROR("%s called for unknown mode, %s", "CreateXMLForModeAndData", request.mode.c_str());
    return {};
  }
  return WriteXMLDataToFile(xml);
}

std::string KvluCommands::WriteXMLDataToFile(const std::string& xml) {
  using Failure = KvluRequestFiles::Failure;
  Failure failure = Failure::kNone;
  const std::string path = requestFiles_.Write(xml, failure);
  // Each message takes exactly one %s, the method name. A new Failure value needs its own case
  // here, or this pointer reaches the logger as null.
  const char* message = nullptr;
  switch (failure) {
    case Failure::kNone:
      return path;
    case Failure::kNoTempFolder:
      message = "%s unable to get TEMP path";
      break;
    case Failure::kNoFolder:
      message = "%s temp directory does not exists";
      break;
    case Failure::kNoUuid:
      message = "%s unable to generete UUID for XML filename";
      break;
    case Failure::kNotWritten:
      message = "%s unable to create file for processing";
      break;
  }
  KVLU_ERROR(message, "WriteXMLDataToFile");
  return {};
}

// The lookup runs without the lock, so two threads may both perform it. The second emptiness check
// keeps the path stored first, and both return that one. A failed lookup is not cached, so the
// next call tries again.
std::string KvluCommands::FetchKvluPath() {
  {
    std::lock_guard lock(pathMutex_);
    if (!helperPath_.empty())
      return helperPath_;
  }
  std::string path;
  if (GetKvluHelperPath(path) != 0 || path.empty()) {
    KVLU_ERROR("%s unable to get talvo licensing helper path", "FetchKvluPath");
    return {};
  }
  std::lock_guard lock(pathMutex_);
  if (helperPath_.empty())
    helperPath_ = path;
  return helperPath_;
}

// The return value tells only whether a process was started; what the helper reported comes back
// through status, data and answered. With wait false, answered stays false.
int32_t KvluCommands::LaunchKVLU(const std::string& modeFlag, const std::string& requestFile,
                                 int32_t& status, std::string& data, bool wait, bool passFile,
                                 bool* answered) {
  if (answered)
    *answered = false;
  // A request file is required when it is to be passed on, and also when there is no mode flag.
  if ((passFile || modeFlag.empty()) && requestFile.empty())
    return kInvalidParam;
  const std::string path = FetchKvluPath();
  if (path.empty()) {
    KVLU_ERROR("%s Unable to get KVLU Path", "LaunchKVLU");
    return kGenericFailure;
  }
  // The library also runs as root: it starts only a helper that nobody but
  // root and this user can have placed.
  if (const std::string reason = platform::UntrustedProgramReason(path); !reason.empty()) {
    KVLU_ERROR("%s not starting the helper: %s", "LaunchKVLU", reason.c_str());
    return kGenericFailure;
  }
  std::vector<std::string> arguments = {"--caller=" + callerId_, modeFlag};
  if (passFile)
    arguments.push_back("--filepath=" + requestFile);
  int32_t started = 1;
  if (wait) {
    ProcessAnswer answer;
    started = CreateNewProcessWithin(path, arguments, status, data, kAnswerLimit, answer);
    if (started == 0) {
      // An answer counts only if the helper both ended by itself and gave a number. One that exits
      // normally without a number is logged and leaves answered false, yet this method still
      // returns 0.
      const platform::ProcessExit& exit = answer.exit;
      if (answered)
        *answered = answer.numbered && exit.exited;
      // The time limit is tested first so that a helper stopped for it is logged as late, not as
      // ended by a signal.
      if (exit.killedAtLimit)
        KVLU_ERROR("%s the helper gave no answer in time and was stopped", "LaunchKVLU");
      else if (!exit.exited)
        KVLU_ERROR("%s the helper ended by signal %d", "LaunchKVLU", exit.signal);
      else if (!answer.numbered)
        KVLU_ERROR("%s the helper's answer holds no status", "LaunchKVLU");
    }
  } else {
    started = CreateNewProcess(path, arguments, status, data, false);
  }
  if (started != 0) {
    KVLU_ERROR("%s unable to create process", "LaunchKVLU");
    return kGenericFailure;
  }
  KVLU_TRACE("Successfully created process");
  return 0;
}

}  // namespace talvo::kvl::internal
