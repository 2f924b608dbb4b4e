#pragma once

#include <string>
#include <vector>

#include "core/application_context.h"
#include "core/testing/context_fixture.h"
#include "core/workflow_manager.h"
#include "ui/testing/recording_view_mediator.h"

namespace coretest {

// A context with a windowed parent's view mediator whose workflow manager the
// test steps by hand (its thread is not started).
class WorkflowFixture : public ContextFixture {
 protected:
  void SetUp() override;

  // The recorded calls that start with `prefix`, since the last Forget().
  std::vector<std::string> Calls(const std::string& prefix) const;
  // The page messages the mediator sent since the last Forget(): "name" or
  // "name(data)"; a dialog as the arguments its data shows,
  // "showErrorAlert(key,primary button,code,parameter,title,link,append,fixes,
  // description)", "showConfirmationAlert(key,title,parameter,primary button)"
  // or "showIncompatibilityAlert(key,title,code,primary button,fixes)", fixes
  // joined by "|".
  std::vector<std::string> PageMessages() const;
  // The texts the dialogs sent since the last Forget() name (message, title,
  // fixes) that a language the page ships lacks, as "language: key".
  std::vector<std::string> DialogTextsMissing() const;
  void Forget() { seen_ = record_->calls().size(); }
  // One step of `state` from a clean record (no error, exit code 0, no UI
  // action), the calls forgotten first; the state afterwards.
  WorkflowStateId Step(WorkflowStateId state);
  // The same as a silent run: what the step printed.
  std::string SilentStep(WorkflowStateId state);
  // The shared record as the other process would receive it next.
  WorkflowSharedState Record() const { return manager_->sharedState(); }
  std::string KepLog() const;
  // Its size now: 0 before the first line.
  size_t KepLogSize() const;
  // The states the log says the run performed, in order, from byte `from` of
  // the log on; `from` moves past the whole lines read.
  std::vector<std::string> StatesLogged(size_t& from) const;

  ApplicationContext* context_ = nullptr;
  WorkflowManager* manager_ = nullptr;

 private:
  // The page messages sent since the last Forget().
  std::vector<uitest::SentMessage> SentToPage() const;

  size_t seen_ = 0;
};

}  // namespace coretest
