/*
 * Collects analytics events in a bounded queue and posts them in batches from one background
 * sender. Producers enter through PostEvent, which drops events unless the manager runs, and
 * AddEvent, which queues and signals; the sender loop takes events, filters repeated reads, builds
 * the JSON body and posts it. Both sides share one process-wide state: an atomic state word that
 * steers the loop, and separate locks for the instance, the queue and the wake-up. StartIngest
 * reads the settings before it creates anything, and Shutdown sets the state and wakes the sender
 * before it destroys the instance, which waits for the sender to end.
 */
#include "signin/foundation/kvl_ingest_manager.h"

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>

#include "platform/timing.h"
#include "signin/foundation/ingest_services.h"
#include "signin/foundation/json_text.h"
#include "signin/foundation/kvl_deployment_settings.h"
#include "signin/foundation/signin_os_utils.h"
#include "signin/foundation/thread_wrapper.h"
#include "signin/foundation/with_logger.h"

namespace talvo::kvl::internal {
namespace {

// The most the queue can hold; a further event pushes out the oldest.
constexpr size_t kMaxQueuedEvents = 1001;
// A batch of this size goes at once; a smaller one waits for more events.
constexpr size_t kBatchLimit = 10;
// How long a partial batch waits without a wake-up before it goes as it is.
constexpr std::chrono::seconds kBatchWait{300};
constexpr std::chrono::hours kIdleWait{1};
constexpr int32_t kPostTimeoutSeconds = 60;
constexpr char kComponent[] = " KvlIngestManager";
constexpr char kSettingsName[] = "KVLClient_Ingest";
constexpr char kSettingsExtension[] = ".kvlconfig";

// The sender uses these only to choose a log line: whatever the outcome, the batch is not sent
// again.
enum PostOutcome : int32_t {
  kPosted = 0,
  kNoRequest = 2,
  kRequestFailed = 3,
  kRejected = 4,
  kNoConfiguration = 5,
};

// The component's process-wide state, destroyed at process exit. The instance
// is its last member, so a remaining instance goes first, while the queue and
// the signal it uses still exist.
struct IngestGlobals {
  // Guards the instance pointer alone. It must not be held while waiting for the sender, which
  // takes it in IsRunning.
  std::mutex instanceLock;
  // Holds an IngestManagerState as its number and is read without a lock, so a value read may be
  // out of date a moment later.
  std::atomic<int32_t> state{static_cast<int32_t>(IngestManagerState::Initialization)};
  // The switch from the settings file, kept apart from the state word; IsRunning requires both to
  // allow sending.
  std::atomic<bool> disabled{false};
  std::mutex queueLock;
  std::deque<std::shared_ptr<KvlIngestEvent>> queue;
  std::condition_variable wakeUp;
  // Protects the moment between testing the wake-up condition and going to sleep; the tested
  // values themselves are atomics.
  std::mutex waitLock;
  // Set by a queued event before it signals, taken by the sender's waits.
  std::atomic<bool> wakePending{false};
  std::atomic<int64_t> idleWaits{0};
  // While set, StartIngest and Shutdown do nothing, so a test keeps the instance and state it has
  // set up.
  std::atomic<bool> runWithoutSender{false};
  std::unique_ptr<KvlIngestManager> instance;
};

IngestGlobals& State() {
  // Built on first use, so there is no dependence on the order in which static objects of other
  // sources are initialized.
  static IngestGlobals globals;
  return globals;
}

// Overwrites whatever state was there, Shutdown included; the sender's start must use
// SetStateUnlessShutdown instead.
void SetState(IngestManagerState state) {
  State().state.exchange(static_cast<int32_t>(state));
}

// The sender's start sets Running or Pause, but never takes the state back
// from a shut-down that came first: its wait would then miss the only wake-up.
void SetStateUnlessShutdown(IngestManagerState state) {
  std::atomic<int32_t>& word = State().state;
  int32_t current = word.load();
  // A failed exchange reloads current, so a Shutdown stored in between is seen by the next test
  // and ends the loop without a write. The weak form may also fail for no reason, which the loop
  // absorbs.
  while (current != static_cast<int32_t>(IngestManagerState::Shutdown) &&
         !word.compare_exchange_weak(current, static_cast<int32_t>(state))) {
  }
}

// Wakes every waiting sender holding the wait lock, so the wake-up cannot
// fall between a sender's test of the state and its wait.
void WakeAllWaiters() {
  IngestGlobals& globals = State();
  std::lock_guard lock(globals.waitLock);
  globals.wakeUp.notify_all();
}

// Takes and releases the queue lock here, so the sender holds no lock when it goes on to wait.
bool QueueIsEmpty() {
  IngestGlobals& globals = State();
  std::lock_guard lock(globals.queueLock);
  return globals.queue.empty();
}

// Waits on the wake-up signal until a queued event's wake-up, the shut-down
// or the nominal time-out; true when woken. The wait lock is held only here,
// never while the sender posts, so whoever signals can take it.
bool WaitForWakeUp(platform::Timing::Nominal timeout) {
  IngestGlobals& globals = State();
  std::unique_lock lock(globals.waitLock);
  return globals.wakeUp.wait_for(lock, platform::Timing::Real(timeout), [&globals] {
    // The condition is tested before sleeping, so a wake-up that came earlier returns at once. The
    // exchange consumes the flag, so one signal ends one wait; on shut-down the first test
    // succeeds and leaves the flag alone. Chance wake-ups of the condition variable find neither
    // and sleep on.
    return globals.state.load() == static_cast<int32_t>(IngestManagerState::Shutdown) ||
           globals.wakePending.exchange(false);
  });
}

}  // namespace

IngestSettingsRead ReadIngestSettingsText(const std::string& text, bool& disabled) {
  // Cleared first, so every result other than a member that reads as true leaves the caller with
  // false.
  disabled = false;
  Json::Value root;
  if (!ParseJsonText(text, root))
    return IngestSettingsRead::kUnreadable;
  // The JSON text "null" counts as settings with nothing in them, not as an error.
  if (root.isNull())
    return IngestSettingsRead::kRead;
  if (!root.isObject())
    return IngestSettingsRead::kInvalid;
  const Json::Value* member = FindJsonMember(root, "disableIngestService");
  if (!member || member->isNull())
    return IngestSettingsRead::kRead;
  // Numbers are accepted beside booleans: 1 disables the service and 0 does not. A string such as
  // "true" is invalid.
  if (!member->isBool() && !member->isNumeric())
    return IngestSettingsRead::kInvalid;
  disabled = member->asBool();
  return IngestSettingsRead::kRead;
}

// Expects the form {"error-response": {"message": "..."}}. Anything else gives an empty text,
// which suits its one use as log text for a rejected post.
std::string ReadIngestErrorMessage(const std::string& body) {
  Json::Value root;
  if (body.empty() || !ParseJsonText(body, root) || !(root.isObject() || root.isNull()))
    return "";
  const Json::Value* response = FindJsonMember(root, "error-response");
  if (!response || !response->isObject())
    return "";
  const Json::Value* message = FindJsonMember(*response, "message");
  std::string text;
  if (!message || !JsonScalarText(*message, text))
    return "";
  return text;
}

// Runs inside GetInstance with the instance lock held, so it must not call IsRunning or
// GetInstance, which would lock the same mutex again. Setting the state here also lets a new
// instance start after an earlier shut-down.
KvlIngestManager::KvlIngestManager() {
  SetState(IngestManagerState::Initialization);
  WithLogger(kComponent, [](Logger& logger) {
    logger.Info("%s : Initializing Ingest Manager", "KvlIngestManager");
  });
}

// The order counts: the state first, so the sender's loop will end and PostEvent takes no more
// events; then the queue, so nothing is left to pick up; then the wake-up, without which a
// sleeping sender could hold up the final wait for as long as an hour.
KvlIngestManager::~KvlIngestManager() {
  SetState(IngestManagerState::Shutdown);
  CleanEventQ();
  WakeAllWaiters();
  WithLogger(kComponent, [](Logger& logger) {
    logger.Info("%s :  Ingest manager destroyed successfully.", "~KvlIngestManager");
  });
  // Waits until the sender has ended.
  sender_ = std::future<void>();
}

void KvlIngestManager::StartIngest() {
  if (State().runWithoutSender.load())
    return;
  // Read at every start and before the instance exists, so a disabled service creates neither an
  // instance nor a thread.
  LoadIngestSettings();
  if (State().disabled.load()) {
    SetState(IngestManagerState::Disabled);
    WithLogger(kComponent, [](Logger& logger) {
      logger.Info("%s :  Ingest service is disabled", "StartIngest");
    });
    return;
  }
  GetInstance()->StartIngestService();
}

void KvlIngestManager::Shutdown() {
  IngestGlobals& globals = State();
  if (globals.runWithoutSender.load())
    return;
  // Set even when there is no instance. The sender can begin to finish now, before the instance is
  // taken away below.
  SetState(IngestManagerState::Shutdown);
  WakeAllWaiters();
  // Destroyed after the instance lock is released: the destructor waits for
  // the sender, which takes that lock.
  std::unique_ptr<KvlIngestManager> instance;
  {
    std::lock_guard lock(globals.instanceLock);
    // Moving the pointer out under the lock means that of two simultaneous calls only one gets the
    // instance and destroys it.
    instance = std::move(globals.instance);
  }
  // Blocks until the sender has ended, which includes a post already under way.
  instance.reset();
  WithLogger(kComponent,
             [](Logger& logger) { logger.Info("%s :  Ingest manager shutdown.", "Shutdown"); });
}

// Updates the disabled switch from the settings file. With no folder, no file, a file that does
// not open or text that does not parse, the switch keeps its value, which is false in a fresh
// process; settings that parse but are invalid set it to false.
void KvlIngestManager::LoadIngestSettings() {
  std::string folder;
  if (OSUtils::GetLibraryDataFolder(folder) != 0)
    return;
  const std::string path = folder + "/" + kSettingsName + kSettingsExtension;
  if (OSUtils::IsMissingFile(path))
    return;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file)
    return;
  std::string text;
  // Reading ends at the end of the file or at a byte 0xFF, whichever comes first. That byte cannot
  // occur in UTF-8 text, so it does not cut valid settings short.
  for (int c = std::fgetc(file); c != EOF && c != 0xFF; c = std::fgetc(file))
    text.push_back(static_cast<char>(c));
  // Remembered rather than acted on: a failed close later makes text that did parse count as
  // invalid.
  const bool closed = std::fclose(file) == 0;
  bool disabled = false;
  const IngestSettingsRead read = ReadIngestSettingsText(text, disabled);
  if (read == IngestSettingsRead::kUnreadable)
    return;
  if (!closed || read == IngestSettingsRead::kInvalid) {
    State().disabled.store(false);
    WithLogger(kComponent, [](Logger& logger) {
      logger.Error("", " %s : Error - Ingest service config is invalid.", "LoadIngestSettings");
    });
    return;
  }
  State().disabled.store(disabled);
}

void KvlIngestManager::StartIngestService() {
  // The future stays valid from the first start until the destructor, so starting again does not
  // create a second sender.
  if (sender_.valid() || State().disabled.load())
    return;
  // Reset before the thread exists; afterwards the sender's loop and its helpers use it on their
  // own thread, so it needs no lock.
  proxyReadReported_ = false;
  sender_ = ThreadWrapper::RunAsync(
      [this] {
        // The state changes on the sender's own thread. Until that thread gets here the state is
        // still Initialization, IsRunning is false and posted events are dropped.
        SetStateUnlessShutdown(State().disabled.load() ? IngestManagerState::Pause
                                                       : IngestManagerState::Running);
        ProcessKvlIngestEvents();
      },
      "ProcessKvlIngestEvents");
  WithLogger(kComponent, [](Logger& logger) {
    logger.Info("%s :  Ingest manager started.", "StartIngestService");
  });
}

// Each round takes events up to the batch limit, filters them, posts if the batch is full or has
// waited long enough, and then picks a wait. With 25 events queued, two batches of ten go back to
// back and the remaining five wait for more or for the time-out. The batch lives across rounds and
// belongs to this thread alone.
void KvlIngestManager::ProcessKvlIngestEvents() {
  IngestGlobals& globals = State();
  WithLogger(kComponent, [](Logger& logger) {
    logger.Info("%s : Ingest Process - Started", "ProcessKvlIngestEvents");
  });
  WithLogger(kComponent, [](Logger& logger) {
    logger.Info("%s :  Ingest manager State: %s ", "ProcessKvlIngestEvents",
                GetStateName().c_str());
  });
  std::vector<std::shared_ptr<KvlIngestEvent>> batch;
  bool timedOut = false;
  while (GetState() != IngestManagerState::Shutdown) {
    // Events taken below need no wake-up of their own.
    globals.wakePending.store(false);
    for (;;) {
      // Locked anew for each event, so a producer waits for one removal at most and not for the
      // whole transfer.
      std::lock_guard lock(globals.queueLock);
      if (globals.queue.empty() || batch.size() >= kBatchLimit)
        break;
      std::shared_ptr<KvlIngestEvent> event = std::move(globals.queue.front());
      globals.queue.pop_front();
      if (event)
        batch.push_back(std::move(event));
    }

    // The filter runs first and in every round because it changes the batch: ten events of which
    // one is dropped are no longer a full batch and go on waiting.
    if (FilterBatch(batch) && (timedOut || batch.size() >= kBatchLimit)) {
      // Done before the configuration is asked, so reads in a batch that is discarded or fails to
      // post count as reported too.
      MarkReported(batch);
      if (KvlIngestConfig::GetInstance()->IsEnabled()) {
        // The body is built here, on the sender's thread, which makes this the moment when each
        // event takes its user and device id.
        const int32_t outcome = PostKvlIngestEventToPendra(GetEventRequestBody(batch));
        if (outcome != kPosted) {
          WithLogger(kComponent, [outcome](Logger& logger) {
            if (outcome == kNoRequest || outcome == kRequestFailed)
              logger.Info("%s :  Ingest manager encountered HTTP request error. Retrying...",
                          "ProcessKvlIngestEvents");
            else if (outcome == kRejected)
              logger.Error("", "%s : Error - Ingest manager  ecounter server error.",
                           "ProcessKvlIngestEvents");
            else
              logger.Error("", "%s : Error - Ingest manager  ecounter unknown error.",
                           "ProcessKvlIngestEvents");
          });
        }
      }
      // Posted or not, a batch goes once.
      batch.clear();
      // The next partial batch starts a waiting time of its own.
      timedOut = false;
    }

    // A batch still filling takes the short wait. After a post the batch is empty, and the branch
    // below decides whether to sleep.
    if (!batch.empty() && batch.size() < kBatchLimit && IsRunning()) {
      const int64_t entered = platform::Timing::NowMs();
      const bool woken = WaitForWakeUp(kBatchWait);
      const auto waited = std::chrono::milliseconds(platform::Timing::NowMs() - entered);
      // A wake-up that comes just as the limit is reached still counts as a time-out. Otherwise a
      // wake-up starts the wait afresh: with one event every 200 seconds the limit of 300 is not
      // reached, and the batch goes when the tenth event arrives.
      if (!woken || waited >= kBatchWait)
        timedOut = true;
    } else if (IsRunning()) {
      // With events left over after a full batch, this skips the wait and the next round takes
      // them at once.
      if (QueueIsEmpty()) {
        globals.idleWaits.fetch_add(1);
        (void)WaitForWakeUp(kIdleWait);
        // Repeated reads are held back only until the sender has been idle: once this wait ends,
        // by a new event or after the hour, the next principal or proxy read is reported again.
        principalReadReported_ = false;
        proxyReadReported_ = false;
      }
    } else if (GetState() != IngestManagerState::Shutdown) {
      // Paused or disabled while the sender runs: wait rather than spin.
      (void)WaitForWakeUp(kIdleWait);
    }
  }
  WithLogger(kComponent, [](Logger& logger) {
    logger.Info("%s : Ingest Process - Finished", "ProcessKvlIngestEvents");
  });
  // Events taken but not yet sent when the shut-down comes are released here, not posted.
  batch.clear();
}

// Removes reads whose kind has already gone out and keeps the others in order; with neither mark
// set the batch is untouched. Two proxy reads in the first batch both stay, since marks are set
// only when it goes. User name and password reads share one mark, so either one holds back both
// later. Returns false when nothing is left to send.
bool KvlIngestManager::FilterBatch(std::vector<std::shared_ptr<KvlIngestEvent>>& batch) {
  if (principalReadReported_ || proxyReadReported_) {
    std::vector<std::shared_ptr<KvlIngestEvent>> kept;
    for (auto& event : batch) {
      if (event->IsProxyReadEvent()       ? !proxyReadReported_
          : event->IsPrincipalReadEvent() ? !principalReadReported_
                                          : true)
        kept.push_back(std::move(event));
    }
    batch = std::move(kept);
  }
  return !batch.empty();
}

// Marked when the batch goes, not each time a growing batch is filtered:
// otherwise a read kept in a batch that is still filling would be dropped by
// its own mark before it is ever sent.
void KvlIngestManager::MarkReported(const std::vector<std::shared_ptr<KvlIngestEvent>>& batch) {
  for (const auto& event : batch) {
    if (event->IsProxyReadEvent())
      proxyReadReported_ = true;
    else if (event->IsPrincipalReadEvent())
      principalReadReported_ = true;
  }
}

// Returns a PostOutcome. A failed token request does not stop the post, which then goes without an
// Authorization header; a missing application configuration does, as it supplies the address and
// the user agent.
int32_t KvlIngestManager::PostKvlIngestEventToPendra(const std::string& body) {
  std::string token;
  const int32_t tokenStatus = GetAccessToken(token);
  const auto config = KvlLibContext::GetInstance()->GetAppConfig();
  if (!config) {
    WithLogger(kComponent, [tokenStatus](Logger& logger) {
      logger.Error(std::to_string(tokenStatus).c_str(), "%s : Failed to submit Ingest Request",
                   "PostKvlIngestEventToPendra");
    });
    return kNoConfiguration;
  }
  StringPairList headers = {{"Content-Type", "application/json"},
                            {"Connection", "close"},
                            {"User-Agent", config->GetUserAgent()},
                            {"X-Api-Key", GetKvlDeploymentSettings().ingestApiKey}};
  // A token is only meaningful with status 0.
  if (tokenStatus == 0 && !token.empty())
    headers.emplace_back("Authorization", "Bearer " + token);
  const IngestPostAnswer answer =
      PostIngestThroughTransport(config->GetIngestUrl(), headers, body, kPostTimeoutSeconds);
  // Tested first, since the status is looked at only for a request that was made.
  if (!answer.requestMade) {
    WithLogger(kComponent, [](Logger& logger) {
      logger.Error("", "%s : Error - Http handle not define:", "PostKvlIngestEventToPendra");
    });
    return kNoRequest;
  }
  if (answer.status == 0) {
    WithLogger(kComponent, [](Logger& logger) {
      logger.Debug("%s : Submit ingest event success", "PostKvlIngestEventToPendra");
    });
    return kPosted;
  }
  // The one status for which the answer's body and HTTP code are used: the service's own message
  // is read from the body and logged with the code. The outcome is then a rejection, not a failed
  // request.
  if (answer.status == 12) {
    const std::string message = ReadIngestErrorMessage(answer.body);
    WithLogger(kComponent, [&message, &answer](Logger& logger) {
      logger.Error(message.c_str(), "%s : Submit ingest event Failed. Response Error code: %d",
                   "PostKvlIngestEventToPendra", answer.httpCode);
    });
    return kRejected;
  }
  WithLogger(kComponent, [&answer](Logger& logger) {
    logger.Error("", "%s : Error - Submit ingest event Failed with Error code:%d",
                 "PostKvlIngestEventToPendra", answer.status);
  });
  return kRequestFailed;
}

// Passes the status through, and the caller ignores the token unless it is 0.
int32_t KvlIngestManager::GetAccessToken(std::string& token) {
  const int32_t result = GetIngestAccessTokenFromIdentity(token);
  if (result != 0) {
    WithLogger(kComponent, [result](Logger& logger) {
      logger.Error(std::to_string(result).c_str(), "%s : Failed to fetch access token",
                   "GetAccessToken");
    });
  }
  return result;
}

KvlIngestManager* KvlIngestManager::GetInstance() {
  IngestGlobals& globals = State();
  // Held across the construction, so two first callers cannot create two instances. The pointer
  // returned is still owned by the global state and is valid only until Shutdown.
  std::lock_guard lock(globals.instanceLock);
  if (!globals.instance)
    globals.instance.reset(new KvlIngestManager());
  return globals.instance.get();
}

// Asks without creating an instance. The answer can be outdated as soon as it is given, so callers
// treat it as a filter and not as a guarantee. It must not be called with the instance lock held.
bool KvlIngestManager::IsRunning() {
  IngestGlobals& globals = State();
  {
    std::lock_guard lock(globals.instanceLock);
    if (!globals.instance)
      return false;
  }
  return GetState() == IngestManagerState::Running && !globals.disabled.load();
}

void KvlIngestManager::PostEvent(std::shared_ptr<KvlIngestEvent> event) {
  // KvlIngestConfig's switch is separate from the settings file's. It is asked here and again when
  // the batch goes, so turning it off also discards events already queued.
  if (!event || !IsRunning() || !KvlIngestConfig::GetInstance()->IsEnabled())
    return;
  AddEvent(std::move(event));
}

void KvlIngestManager::AddEvent(std::shared_ptr<KvlIngestEvent> event) {
  if (!event)
    return;
  IngestGlobals& globals = State();
  // Takes over the events pushed out and is destroyed at the end of the function, so their
  // destructors run after the queue lock is released.
  std::deque<std::shared_ptr<KvlIngestEvent>> dropped;
  {
    std::lock_guard lock(globals.queueLock);
    // At 1001 events the oldest one leaves, 1000 remain and the new one makes 1001 again.
    while (globals.queue.size() >= kMaxQueuedEvents) {
      dropped.push_back(std::move(globals.queue.front()));
      globals.queue.pop_front();
    }
    globals.queue.push_back(std::move(event));
  }
  // Set under the wait lock: set outside it, the flag could land between the
  // sender's test of it and its wait, and the wake-up be lost (the event then
  // waited out the sender's hour-long idle wait). The sender never holds the
  // lock while it posts, so a producer never waits for the network.
  {
    std::lock_guard lock(globals.waitLock);
    globals.wakePending.store(true);
  }
  // Signalled after the lock is released, so the woken sender does not run straight into it. One
  // notification is enough for one sender.
  globals.wakeUp.notify_one();
}

// Empties the queue only; events the sender has already moved into its batch are not affected.
void KvlIngestManager::CleanEventQ() {
  IngestGlobals& globals = State();
  std::lock_guard lock(globals.queueLock);
  globals.queue.clear();
  WithLogger(kComponent,
             [](Logger& logger) { logger.Info("%s : Cleared Ingest Event", "CleanEventQ"); });
}

IngestManagerState KvlIngestManager::GetState() {
  return static_cast<IngestManagerState>(State().state.load());
}

std::string KvlIngestManager::GetStateName() {
  // Loaded once, so the name and the number returned at the end describe the same moment. Disabled
  // has no name here and comes out as its number.
  const int32_t state = State().state.load();
  switch (static_cast<IngestManagerState>(state)) {
    case IngestManagerState::Initialization:
      return "Initialization";
    case IngestManagerState::Running:
      return "Running";
    case IngestManagerState::Pause:
      return "Pause";
    case IngestManagerState::Shutdown:
      return "Shutdown";
    case IngestManagerState::Disabled:
      break;
  }
  return std::to_string(state);
}

// Yields {"events": [...]} in batch order, with a fresh null value for each event, as ToJson
// expects.
std::string KvlIngestManager::GetEventRequestBody(
    const std::vector<std::shared_ptr<KvlIngestEvent>>& events) {
  Json::Value list(Json::arrayValue);
  for (const auto& event : events) {
    Json::Value value;
    event->ToJson(value);
    list.append(std::move(value));
  }
  Json::Value body(Json::objectValue);
  body["events"] = std::move(list);
  return WriteJsonText(body);
}

void KvlIngestManager::RunWithoutSenderForTesting() {
  // The flag comes first so that a StartIngest from the tested code starts no sender. The instance
  // must exist before the state is set, because its constructor would put the state back to
  // Initialization.
  State().runWithoutSender.store(true);
  GetInstance();
  SetState(IngestManagerState::Running);
}

void KvlIngestManager::EndRunWithoutSenderForTesting() {
  // Cleared first, since Shutdown returns at once while the flag is set.
  State().runWithoutSender.store(false);
  Shutdown();
}

// Looks at the pointer directly, because GetInstance would create the instance it is asked about.
bool KvlIngestManager::HasInstanceForTesting() {
  IngestGlobals& globals = State();
  std::lock_guard lock(globals.instanceLock);
  return globals.instance != nullptr;
}

// Stores the state without waking anyone; a sleeping sender notices it only when its wait next
// tests the condition.
void KvlIngestManager::SetStateForTesting(IngestManagerState state) {
  SetState(state);
}

bool KvlIngestManager::IsDisabledForTesting() {
  return State().disabled.load();
}

int64_t KvlIngestManager::IdleWaitsForTesting() {
  return State().idleWaits.load();
}

// Copies the shared pointers under the lock: the list is a snapshot, the queue keeps its events,
// and both refer to the same objects.
std::vector<std::shared_ptr<KvlIngestEvent>> KvlIngestManager::QueuedEventsForTesting() {
  IngestGlobals& globals = State();
  std::lock_guard lock(globals.queueLock);
  return {globals.queue.begin(), globals.queue.end()};
}

}  // namespace talvo::kvl::internal
