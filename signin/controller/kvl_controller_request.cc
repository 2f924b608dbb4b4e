/*
 * Keeps what a request shares between threads behind one lock: its workflow texts, an attached
 * workflow result and the future of its latest run.
 */
#include "signin/controller/kvl_controller_request.h"

namespace talvo::kvlcontroller {

std::vector<std::string> Request::GetWorkflowTexts() const {
  std::lock_guard lock(lock_);
  return workflowTexts_;
}

void Request::AddWorkflowText(const std::string& text) {
  std::lock_guard lock(lock_);
  workflowTexts_.push_back(text);
  ++workflowNotifications_;
}

std::string Request::ReadLastWorkflow() {
  std::lock_guard lock(lock_);
  if (workflowTexts_.empty())
    return {};
  ++workflowReads_;
  return workflowTexts_.back();
}

void Request::AttachWorkflowResult(std::unique_ptr<kvl::WorkflowResult> result) {
  std::lock_guard lock(lock_);
  attachedResult_ = std::move(result);
}

std::unique_ptr<kvl::WorkflowResult> Request::TakeWorkflowResult() {
  std::lock_guard lock(lock_);
  // Leaves null behind, so a result is handed out once.
  return std::move(attachedResult_);
}

std::shared_future<void> Request::Run() {
  ++runCount_;
  std::shared_future<void> next = runner_().share();
  std::lock_guard lock(lock_);
  // Hands the previous run's future to the caller; on the first run it is not valid.
  std::swap(lastRun_, next);
  return next;
}

void Request::WaitForLastRun() const {
  std::shared_future<void> last;
  {
    std::lock_guard lock(lock_);
    last = lastRun_;
  }
  // Waits without the lock, which the running task may need.
  if (last.valid())
    last.wait();
}

}  // namespace talvo::kvlcontroller
