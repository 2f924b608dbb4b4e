#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "core/neighbours.h"
#include "core/workflow_manager.h"

namespace coretest {

// The real workflow manager that also runs one blocking job (a handshake, a
// sign-in call) on a thread of its own, as a workflow step would: the run's
// teardown waits for the job where it waits for the workflow thread, so a
// test can end the run while the job blocks and see the job end with it.
class OneJobWorkflow : public WorkflowManager {
 public:
  using WorkflowManager::WorkflowManager;
  ~OneJobWorkflow() override { OneJobWorkflow::waitForWorkflowThread(); }

  // The neighbours' maker of this workflow manager.
  static std::unique_ptr<WorkflowManager> Make(IApplicationContext& owner, const Neighbours& made) {
    return std::make_unique<OneJobWorkflow>(owner, made);
  }

  void run(std::function<void()> job) { thread_ = std::thread(std::move(job)); }

  int32_t waitForWorkflowThread() override {
    if (thread_.joinable())
      thread_.join();
    return WorkflowManager::waitForWorkflowThread();
  }

 private:
  std::thread thread_;
};

}  // namespace coretest
