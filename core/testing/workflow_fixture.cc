#include "core/testing/workflow_fixture.h"

#include "elevation/product_install_manager.h"
#include "testbed/support/test_support.h"
#include "ui/view_mediator_base.h"

namespace coretest {

void WorkflowFixture::SetUp() {
  ContextFixture::SetUp();
  context_ = ApplicationContext::getInstance();
  context_->viewMediator = context_->neighbours().makeViewMediatorUI(0, nullptr);
  context_->productInstallManager = context_->neighbours().makeProductInstallManager();
  context_->isAdmin = false;
  manager_ = context_->workflowManager.get();
  Forget();
}

std::vector<std::string> WorkflowFixture::Calls(const std::string& prefix) const {
  std::vector<std::string> calls = record_->calls();
  std::vector<std::string> found;
  for (size_t i = seen_; i < calls.size(); ++i) {
    if (calls[i].compare(0, prefix.size(), prefix) == 0)
      found.push_back(calls[i]);
  }
  return found;
}

std::string WorkflowFixture::KepLog() const {
  const std::string path = home_ + "/.local/state/Vandry/TVD/KEP.log";
  return testsupport::Inspect(path).exists ? testsupport::ReadFile(path) : "";
}

}  // namespace coretest
