#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "nelvoutils/posix_thread.h"

// Carries one installation through the workflow's states on a thread of its
// own, one step every 50 ms until the run's terminate flag is set. Owned by the
// application context. The state table and its handlers are still to come:
// `runCurrentState` is where each step performs them.
class WorkflowManager {
 public:
  // `terminate` is the run's flag (the context's); it outlives the manager.
  explicit WorkflowManager(const std::atomic<bool>& terminate);
  // Joins the workflow thread.
  virtual ~WorkflowManager();
  WorkflowManager(const WorkflowManager&) = delete;
  WorkflowManager& operator=(const WorkflowManager&) = delete;

  // Starts the workflow thread; true when it runs (also when it ran already).
  virtual bool StartWorkflow();
  // Joins the workflow thread when it runs; returns the run's exit code.
  virtual int32_t waitForWorkflowThread();

  // For a pre-delivered installer: keeps the path of the delivered application
  // description and reads the desktop client's version and platform from it.
  // False for an empty path.
  virtual bool initializeApplicationXML(const std::string& path);

  // The run's exit code: 0, the last installer error code, or 215 after the
  // user quit.
  int32_t getExitCode() const { return exitCode_.load(); }
  void setExitCode(int32_t code) { exitCode_.store(code); }

 protected:
  // One step of the workflow.
  virtual void runCurrentState();

 private:
  static void workflowThreadProc(void* self);

  const std::atomic<bool>& terminate_;
  std::atomic<int32_t> exitCode_{0};
  PosixThread workflowThread_;
  bool workflowThreadRunning_ = false;  // touched only by the owning (main) thread
};
