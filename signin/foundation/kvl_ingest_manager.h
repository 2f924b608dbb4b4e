#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "signin/foundation/kvl_ingest_event.h"

namespace talvo::kvl::internal {

enum class IngestManagerState : int32_t {
  Initialization = 0,
  Running = 1,
  Pause = 2,
  Shutdown = 3,
  Disabled = 4,
};

// The library's analytics queue: events of the send functions wait here
// (at most 1001; the oldest go first, without a log line) until the sender
// posts them in batches. One instance at a time, made on first use.
//
// Process-wide state (the instance, its state, the queue) lives beside the
// class, each part under a lock of its own: the instance lock guards the
// instance, the queue lock the queue; the state is atomic. Lock order: the
// sender's wait lock, then the queue or the instance lock; the instance lock
// before the queue lock; any of them before LogMutex.
class KvlIngestManager {
 public:
  ~KvlIngestManager();
  KvlIngestManager(const KvlIngestManager&) = delete;
  KvlIngestManager& operator=(const KvlIngestManager&) = delete;

  static KvlIngestManager* GetInstance();

  // An instance exists, its state is Running and the settings did not
  // disable the analytics. Until it holds, the send functions build nothing.
  static bool IsRunning();

  // Queues a non-null event while the manager runs and the analytics are
  // enabled; drops it otherwise.
  static void PostEvent(std::shared_ptr<KvlIngestEvent> event);
  // The queue insertion: drops the oldest events down to 1000, appends, then
  // (after releasing the queue lock) wakes the sender. A null event is
  // ignored.
  static void AddEvent(std::shared_ptr<KvlIngestEvent> event);
  // Empties the queue; the events are discarded, not sent.
  static void CleanEventQ();

  // "Initialization", "Running", "Pause", "Shutdown"; another state in decimal.
  static std::string GetStateName();
  static IngestManagerState GetState();

  // The batch body: {"events": [...]} with each event's ToJson, written by
  // JsonCpp's default stream writer. Writes the events (their device id).
  static std::string GetEventRequestBody(
      const std::vector<std::shared_ptr<KvlIngestEvent>>& events);

  // Tests only: makes the instance and sets the state Running without a
  // sender, so that events are queued and stay queued.
  static void RunWithoutSenderForTesting();
  static void SetStateForTesting(IngestManagerState state);
  // Tests only: what is queued, oldest first.
  static std::vector<std::shared_ptr<KvlIngestEvent>> QueuedEventsForTesting();

 private:
  KvlIngestManager();
};

}  // namespace talvo::kvl::internal
