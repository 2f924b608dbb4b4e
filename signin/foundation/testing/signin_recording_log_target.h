#pragma once

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "signin/foundation/library_log_target.h"
#include "signin/foundation/signin_log_target_base.h"

namespace talvo::kvl::internal::testing {

// What a RecordingLogTarget saw; it outlives the target, which the logging core
// destroys when the target is removed.
struct LogRecording {
  struct Record {
    int32_t level;
    std::string sessionId;
    std::string context;
    std::string component;
    std::string subComponent;
    std::string errorId;
    std::string detail;
    std::string message;
  };

  std::vector<Record> Records() const {
    std::lock_guard lock(mutex);
    return records;
  }
  // Forgets the records so far (a table test starts each case afresh).
  void Clear() {
    std::lock_guard lock(mutex);
    records.clear();
  }

  mutable std::mutex mutex;
  std::vector<Record> records;
  std::vector<std::vector<std::string>> headers;
  int opens = 0;
  int closes = 0;
  bool destroyed = false;
  bool refuseOpen = false;
  // The arguments of the library's request for its file target.
  std::vector<std::pair<std::string, std::string>> madeWith;
};

// A log target that keeps every record it is given, formatted as the file
// target formats messages (a 4096-byte buffer).
class RecordingLogTarget : public LogTargetBase {
 public:
  explicit RecordingLogTarget(std::shared_ptr<LogRecording> recording, const char* name = "KVL")
      : recording_(std::move(recording)) {
    SetName(name);
  }
  ~RecordingLogTarget() override {
    std::lock_guard lock(recording_->mutex);
    recording_->destroyed = true;
  }

  bool Open() override {
    std::lock_guard lock(recording_->mutex);
    ++recording_->opens;
    return !recording_->refuseOpen;
  }
  bool Close() override {
    std::lock_guard lock(recording_->mutex);
    ++recording_->closes;
    return true;
  }
  bool WriteHeader(const char* sessionId, const char* codecId, const char* deviceId,
                   const char* osUserId, const char* extra) override {
    std::lock_guard lock(recording_->mutex);
    recording_->headers.push_back({sessionId, codecId, deviceId, osUserId, extra});
    return true;
  }
  bool WriteRecord(int32_t level, const char* sessionId, const char* context, const char* component,
                   const char* subComponent, const char* errorId, const char* detail,
                   const char* format, va_list args, int64_t) override {
    char buffer[4096];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    std::lock_guard lock(recording_->mutex);
    recording_->records.push_back(
        {level, sessionId, context, component, subComponent, errorId, detail, buffer});
    return true;
  }

 private:
  std::shared_ptr<LogRecording> recording_;
};

// Makes the library's file target a RecordingLogTarget for the life of the
// object, and records the names the library asked for.
class ScopedLogRecording {
 public:
  ScopedLogRecording() : recording_(std::make_shared<LogRecording>()) {
    std::shared_ptr<LogRecording> recording = recording_;
    SetLibraryLogTargetMakerForTesting(
        [recording](const std::string& controlName, const std::string& fileName) {
          {
            std::lock_guard lock(recording->mutex);
            recording->madeWith.emplace_back(controlName, fileName);
          }
          return std::unique_ptr<LogTargetBase>(new RecordingLogTarget(recording));
        });
  }
  ~ScopedLogRecording() { SetLibraryLogTargetMakerForTesting(nullptr); }
  ScopedLogRecording(const ScopedLogRecording&) = delete;
  ScopedLogRecording& operator=(const ScopedLogRecording&) = delete;

  LogRecording& operator*() const { return *recording_; }
  LogRecording* operator->() const { return recording_.get(); }

 private:
  std::shared_ptr<LogRecording> recording_;
};

}  // namespace talvo::kvl::internal::testing
