#pragma once

#include <cstdint>
#include <future>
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

// The settings file's text: kUnreadable when it is not JSON (the decision
// before it stands), kInvalid when "disableIngestService" or the root is of a
// type JsonCpp would not convert to a boolean, else `disabled` by JsonCpp's
// rules (absent or null false, a number true when not zero).
enum class IngestSettingsRead { kUnreadable, kInvalid, kRead };
IngestSettingsRead ReadIngestSettingsText(const std::string& text, bool& disabled);

// The message of an ingest error answer {"error-response":{"message":...}};
// the empty text for any other body.
std::string ReadIngestErrorMessage(const std::string& body);

// The library's analytics queue and its sender: events of the send functions
// wait here (at most 1001; the oldest go first, without a log line) until the
// sender task ("ProcessKvlIngestEvents") posts them to the ingest endpoint in
// batches of ten, or fewer after 300 s without a new event. Delivery is best
// effort: a batch is posted once, and what is queued at shut-down is
// discarded. One instance at a time, made by StartIngest.
//
// Process-wide state (the instance, its state, the queue) lives beside the
// class, each part under a lock of its own: the instance lock guards the
// instance, the queue lock the queue; the state is atomic. Lock order: the
// instance lock before the queue lock; any of them before LogMutex. The
// sender's wait lock is taken alone.
//
// The sender holds its wait lock only while it waits, never while it posts, so
// whoever signals takes it without waiting for the network: an event marks a
// wake-up as pending under it, and shutdown and the destructor signal holding
// it, so no wake-up can fall between the sender's test of the state or the
// pending mark and its wait (a lost one would keep queued events until the
// sender's hour-long idle wait ended, or until the shut-down discarded them).
class KvlIngestManager {
 public:
  ~KvlIngestManager();
  KvlIngestManager(const KvlIngestManager&) = delete;
  KvlIngestManager& operator=(const KvlIngestManager&) = delete;

  // Reads the settings file ("KVLClient_Ingest.kvlconfig" in the library data
  // folder) and, unless it disables the analytics, makes the instance and
  // starts its sender.
  static void StartIngest();
  // Stops the sender and destroys the instance; queued events are discarded.
  // A later StartIngest starts afresh.
  static void Shutdown();
  // "disableIngestService" of the settings file, by JsonCpp's conversion
  // rules. A missing, unreadable or unparsable file leaves the previous
  // decision; a member or root of the wrong type enables the analytics with
  // an error line.
  static void LoadIngestSettings();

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

  // The signed-in user's cached access token (no network call): a
  // KvlStatusCode, 0 with the token; 322 without a stored principal. Logs
  // any failure.
  static int32_t GetAccessToken(std::string& token);

  // Tests only: makes the instance and sets the state Running without a
  // sender, so that events are queued and stay queued; StartIngest and
  // Shutdown then change nothing until EndRunWithoutSenderForTesting, which
  // destroys that instance.
  static void RunWithoutSenderForTesting();
  static void EndRunWithoutSenderForTesting();
  static bool HasInstanceForTesting();
  static void SetStateForTesting(IngestManagerState state);
  // Tests only: what is queued, oldest first.
  static std::vector<std::shared_ptr<KvlIngestEvent>> QueuedEventsForTesting();
  static bool IsDisabledForTesting();
  // Tests only: how many times a sender has begun its idle wait.
  static int64_t IdleWaitsForTesting();

 private:
  KvlIngestManager();

  // Starts the sender task once, unless the analytics are disabled.
  void StartIngestService();
  void ProcessKvlIngestEvents();
  // Drops principal-read and proxy-read events of a kind already reported
  // since the last idle wait; true when events remain.
  bool FilterBatch(std::vector<std::shared_ptr<KvlIngestEvent>>& batch);
  // Notes the kinds of read a batch that goes out carries.
  void MarkReported(const std::vector<std::shared_ptr<KvlIngestEvent>>& batch);
  // One POST of a batch body: 0 posted, 2 no request could be made, 3 a
  // transport or HTTP failure, 4 a client error answer, 5 no configuration.
  int32_t PostKvlIngestEventToPendra(const std::string& body);

  bool principalReadReported_ = false;
  bool proxyReadReported_ = false;
  std::future<void> sender_;
};

}  // namespace talvo::kvl::internal
