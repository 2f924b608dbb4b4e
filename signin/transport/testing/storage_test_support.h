/*
 * Gives a test a keychain of its own, with fakes that record what the storage reports or hands on.
 * ScopedKeychain points process-wide settings at a temporary folder, installs the fakes in the
 * seams and undoes both when it goes, so only one may be alive at a time. Tests set the command
 * fake's answer and status, then read back the recorded texts.
 */
#pragma once

#include <sys/stat.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/host_root.h"
#include "platform/keychain.h"
#include "platform/timing.h"
#include "signin/foundation/shared_locations.h"
#include "signin/transport/storage_seams.h"
#include "testbed/support/test_support.h"

namespace talvo::kvl::internal::testing {

// Records what the keychain storage hands to the utility helper and answers
// with a fixed status.
class RecordingKvluCommands : public KvluStorageCommands {
 public:
  int32_t KVLUSaveToStorage(const std::string& resourceName, const std::string& key,
                            const std::string& data) override {
    calls.push_back("save " + resourceName + "/" + key + "=" + data);
    return status;
  }
  int32_t KVLUGetItemFromStorage(const std::string& resourceName, const std::string& key,
                                 std::string& data) override {
    calls.push_back("get " + resourceName + "/" + key);
    // Set whatever the status, so even a failing get hands over the answer.
    data = answer;
    return status;
  }
  int32_t KVLUDeleteItemFromStorage(const std::string& resourceName,
                                    const std::string& key) override {
    calls.push_back("delete " + resourceName + "/" + key);
    return status;
  }
  // One text per call, in order, such as "save res/Password=v" or "get res/Password".
  std::vector<std::string> calls;
  int32_t status = 0;
  std::string answer;
};

// Locks around each append, so reports may come from several threads; Send(1, "-5", 2) is kept as
// "op 1 -5 2".
class RecordingStorageEvents : public StorageEventSink {
 public:
  void SendForItem(const std::string& key, int32_t operation, const std::string& status) override {
    std::lock_guard lock(mutex);
    events.push_back("item " + key + " " + std::to_string(operation) + " " + status);
  }
  void SendForScope(int32_t operation, const std::string& status) override {
    std::lock_guard lock(mutex);
    events.push_back("scope " + std::to_string(operation) + " " + status);
  }
  void Send(int32_t operation, const std::string& status, int32_t subType) override {
    std::lock_guard lock(mutex);
    events.push_back("op " + std::to_string(operation) + " " + status + " " +
                     std::to_string(subType));
  }
  std::mutex mutex;
  std::vector<std::string> events;
};

// Points both keychain stores and the routing marker's folder at a temporary
// folder, with recording fakes in the seams, for the lifetime of the object.
class ScopedKeychain {
 public:
  ScopedKeychain() {
    platform::keychain::ResetFaultsForTesting();
    platform::SetRootForTesting(temp_ / "root");
    // The folders are made before the keychain user and the settings are pointed at them.
    mkdir((temp_ / "home").c_str(), 0755);
    mkdir((temp_ / "config").c_str(), 0755);
    platform::keychain::SetUserForTesting(testsupport::NobodyWithHome(temp_ / "home"));
    SharedLocationSettings settings = GetSharedLocationSettings();
    // Copied before the change, so the destructor can restore the settings as they were.
    saved_ = settings;
    settings.configurationFolder = temp_ / "config";
    SetSharedLocationSettings(settings);
    InstallKvluStorageCommands(kvlu);
    InstallStorageEventSink(events);
  }
  // Runs before temp_ is destroyed, so the paths are turned away from the folder while it still
  // exists.
  ~ScopedKeychain() {
    InstallKvluStorageCommands(nullptr);
    InstallStorageEventSink(nullptr);
    SetSharedLocationSettings(saved_);
    platform::keychain::SetUserForTesting(std::nullopt);
    platform::keychain::ResetFaultsForTesting();
    platform::SetRootForTesting("");
    // The constructor leaves the scale alone; this undoes a change made by the test.
    platform::Timing::SetScaleForTesting(1);
  }
  // The marker's presence is what counts, so the file is empty. Switching off twice does no harm,
  // as the result of unlink is ignored.
  void Route(bool on) {
    std::string marker = temp_ / "config/KeychainRouteToKVLU.CONFIG";
    if (on)
      testsupport::WriteFile(marker, "");
    else
      unlink(marker.c_str());
  }
  const testsupport::TempDir& temp() const { return temp_; }

  // Shared with the seams, so a call in flight keeps its fake alive after this object has gone.
  std::shared_ptr<RecordingKvluCommands> kvlu = std::make_shared<RecordingKvluCommands>();
  std::shared_ptr<RecordingStorageEvents> events = std::make_shared<RecordingStorageEvents>();

 private:
  testsupport::TempDir temp_;
  SharedLocationSettings saved_;
};

}  // namespace talvo::kvl::internal::testing
