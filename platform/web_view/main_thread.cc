#include "platform/web_view/main_thread.h"

#include <glib.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace platform::web {

namespace {

struct State {
  std::mutex mutex;
  std::condition_variable changed;
  std::thread::id mainThread;
  bool open = false;
  // Counts the times work was accepted: work queued in an earlier period never
  // runs in a later one, whose waiters it no longer belongs to.
  uint64_t period = 0;
};

State& Shared() {
  static State* state = new State;  // never destroyed: workers may outlive static teardown
  return *state;
}

// A piece of work for the main context; runs only while the period it was
// queued in lasts.
struct Job {
  std::function<void()> work;
  uint64_t period;
};

gboolean RunJob(gpointer data) {
  auto* job = static_cast<Job*>(data);
  bool current;
  {
    std::lock_guard lock(Shared().mutex);
    current = Shared().open && Shared().period == job->period;
  }
  if (current)
    job->work();
  return G_SOURCE_REMOVE;
}

void DeleteJob(gpointer data) {
  delete static_cast<Job*>(data);
}

// With the state's lock held. Always queued, also on the main thread itself.
void Queue(std::function<void()> work) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, &RunJob, new Job{std::move(work), Shared().period}, &DeleteJob);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

}  // namespace

void MainThread::Adopt() {
  std::lock_guard lock(Shared().mutex);
  Shared().mainThread = std::this_thread::get_id();
  if (!Shared().open)
    ++Shared().period;
  Shared().open = true;
}

void MainThread::Close() {
  std::lock_guard lock(Shared().mutex);
  Shared().open = false;
  Shared().changed.notify_all();
}

bool MainThread::IsCurrent() {
  std::lock_guard lock(Shared().mutex);
  return Shared().open && Shared().mainThread == std::this_thread::get_id();
}

bool MainThread::RunAndWait(const std::function<void()>& work) {
  return RunAsyncAndWait([&](std::function<void()> done) {
    work();
    done();
  });
}

bool MainThread::RunAsyncAndWait(const std::function<void(std::function<void()> done)>& start) {
  // The completion may come after this call returned false (the main thread
  // closed meanwhile), so its flag is shared.
  auto finished = std::make_shared<bool>(false);
  auto done = [finished] {
    std::lock_guard lock(Shared().mutex);
    *finished = true;
    Shared().changed.notify_all();
  };
  if (IsCurrent()) {
    start(done);
    while (true) {
      {
        std::lock_guard lock(Shared().mutex);
        if (*finished)
          return true;
        if (!Shared().open)
          return false;
      }
      g_main_context_iteration(nullptr, TRUE);
    }
  }
  std::unique_lock lock(Shared().mutex);
  if (!Shared().open)
    return false;
  // `start` is copied: a waiter that gave up must not leave the job a
  // reference to its stack.
  Queue([start, done] { start(done); });
  Shared().changed.wait(lock, [&] { return *finished || !Shared().open; });
  return *finished;
}

void MainThread::Post(std::function<void()> work) {
  std::lock_guard lock(Shared().mutex);
  if (Shared().open)
    Queue(std::move(work));
}

}  // namespace platform::web
