#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/neighbours.h"

namespace coretest {

// What the recording fakes were asked, in order: "+UserProfile" when one is
// made, "UserProfile::initSignInConfig(PROD)" for a call, "~UserProfile" when
// one goes. Safe from any thread.
class CallRecord {
 public:
  void add(std::string call);
  std::vector<std::string> calls() const;
  // The calls that begin with `prefix`, in order.
  std::vector<std::string> callsStartingWith(const std::string& prefix) const;
  bool contains(const std::string& call) const;

  // What the fakes answer.
  bool initMessageGatewayResult = true;
  std::atomic<int32_t> gatewayState{0};
  std::string gatewayFailureTag;
  std::atomic<int32_t> networkState{1};
  bool tmpAccessible = true;
  std::string tmpPermission = "493";
  std::string privateTmpPermission = "511";
  bool runApplicationResult = true;
  // Runs inside the fake main loop (as the application's own handlers would).
  std::function<void()> duringRunApplication;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;

 public:
  // The packets the fake gateway was asked to send: (type, payload).
  void addPacket(int32_t type, std::string payload);
  std::vector<std::pair<int32_t, std::string>> packets() const;

 private:
  std::vector<std::pair<int32_t, std::string>> packets_;
};

// Neighbours that record into `record`: the workflow manager is the real one
// (its thread runs) with its calls recorded.
Neighbours RecordingNeighbours(std::shared_ptr<CallRecord> record);

// Puts recording analytics wrappers in place of the process-wide ones.
void InstallRecordingAnalytics(std::shared_ptr<CallRecord> record);

}  // namespace coretest
