#include "signin/foundation/kvl_ingest_manager.h"

#include <json/json.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "signin/foundation/json_text.h"
#include "signin/foundation/with_logger.h"

namespace talvo::kvl::internal {
namespace {

constexpr size_t kMaxQueuedEvents = 1001;
constexpr char kComponent[] = " KvlIngestManager";

// The component's process-wide state, destroyed at process exit. The instance
// is its last member, so a remaining instance goes first, while the queue and
// the signal it uses still exist.
struct IngestGlobals {
  std::mutex instanceLock;
  std::atomic<int32_t> state{static_cast<int32_t>(IngestManagerState::Initialization)};
  std::atomic<bool> disabled{false};
  std::mutex queueLock;
  std::deque<std::shared_ptr<KvlIngestEvent>> queue;
  std::condition_variable wakeUp;
  std::mutex waitLock;
  std::unique_ptr<KvlIngestManager> instance;
};

IngestGlobals& State() {
  static IngestGlobals globals;
  return globals;
}

void SetState(IngestManagerState state) {
  State().state.exchange(static_cast<int32_t>(state));
}

}  // namespace

KvlIngestManager::KvlIngestManager() {
  SetState(IngestManagerState::Initialization);
  WithLogger(kComponent, [](Logger& logger) {
    logger.Info("%s : Initializing Ingest Manager", "KvlIngestManager");
  });
}

KvlIngestManager::~KvlIngestManager() {
  SetState(IngestManagerState::Shutdown);
  CleanEventQ();
  State().wakeUp.notify_all();
  WithLogger(kComponent, [](Logger& logger) {
    logger.Info("%s :  Ingest manager destroyed successfully.", "~KvlIngestManager");
  });
}

KvlIngestManager* KvlIngestManager::GetInstance() {
  IngestGlobals& globals = State();
  std::lock_guard lock(globals.instanceLock);
  if (!globals.instance)
    globals.instance.reset(new KvlIngestManager());
  return globals.instance.get();
}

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
  if (!event || !IsRunning() || !KvlIngestConfig::GetInstance()->IsEnabled())
    return;
  AddEvent(std::move(event));
}

void KvlIngestManager::AddEvent(std::shared_ptr<KvlIngestEvent> event) {
  if (!event)
    return;
  IngestGlobals& globals = State();
  std::deque<std::shared_ptr<KvlIngestEvent>> dropped;
  {
    std::lock_guard lock(globals.queueLock);
    while (globals.queue.size() >= kMaxQueuedEvents) {
      dropped.push_back(std::move(globals.queue.front()));
      globals.queue.pop_front();
    }
    globals.queue.push_back(std::move(event));
  }
  globals.wakeUp.notify_one();
}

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
  GetInstance();
  SetState(IngestManagerState::Running);
}

void KvlIngestManager::SetStateForTesting(IngestManagerState state) {
  SetState(state);
}

std::vector<std::shared_ptr<KvlIngestEvent>> KvlIngestManager::QueuedEventsForTesting() {
  IngestGlobals& globals = State();
  std::lock_guard lock(globals.queueLock);
  return {globals.queue.begin(), globals.queue.end()};
}

}  // namespace talvo::kvl::internal
