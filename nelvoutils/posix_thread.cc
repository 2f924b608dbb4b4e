#include "nelvoutils/posix_thread.h"

#include <memory>

namespace {

struct StartRecord {
  PosixThreadFunction function;
  void* argument;
};

// Not noexcept: cancellation unwinds through here.
void* StartRoutine(void* raw) {
  // The record is freed before the function runs, so a thread that is
  // cancelled inside its function leaks nothing.
  std::unique_ptr<StartRecord> record(static_cast<StartRecord*>(raw));
  PosixThreadFunction function = record->function;
  void* argument = record->argument;
  record.reset();
  if (function != nullptr)
    function(argument);
  return nullptr;
}

}  // namespace

PosixThread::PosixThread(bool detached) : detached_(detached) {}

bool PosixThread::create(PosixThreadFunction function, void* argument, pthread_t* handle) {
  if (function == nullptr)
    return false;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0)
    return false;
  pthread_attr_setdetachstate(&attributes,
                              detached_ ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
  auto record = std::make_unique<StartRecord>(StartRecord{function, argument});
  pthread_t started{};
  int rc = pthread_create(&started, &attributes, StartRoutine, record.get());
  pthread_attr_destroy(&attributes);
  if (rc != 0)
    return false;
  record.release();  // the new thread owns it now
  handle_ = started;
  held_ = true;
  if (handle != nullptr)
    *handle = started;
  return true;
}

bool PosixThread::join(int* errorCode, bool cancelFirst) {
  if (!held_)
    return false;
  // A cancel that fails (the thread has already ended) still leaves a thread
  // to join; a cancel that succeeds only asks, so the join below is what makes
  // it safe to free what the thread uses.
  if (cancelFirst)
    pthread_cancel(handle_);
  int rc = pthread_join(handle_, nullptr);
  if (errorCode != nullptr)
    *errorCode = rc;
  if (rc != 0)
    return false;
  reset();
  return true;
}

void PosixThread::reset() {
  handle_ = pthread_t{};
  held_ = false;
}
