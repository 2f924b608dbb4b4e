/*
 * Runs a workflow manager one state at a time and turns what was recorded since a mark into text a
 * test can compare. The mark, seen_, is an index into the shared record: Forget moves it to the
 * end, Calls reads from it, and the page-message methods work on what Calls finds. The log methods
 * do not use the mark; they read the log file under the home folder, and the caller keeps the
 * position. SetUp has to run first, as it fills the context and manager pointers.
 */
#include "core/testing/workflow_fixture.h"

#include <json/json.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "elevation/product_install_manager.h"
#include "testbed/support/bundle_texts.h"
#include "testbed/support/test_support.h"
#include "ui/page_messages.h"
#include "ui/testing/recording_view_mediator.h"
#include "ui/view_mediator_base.h"

namespace coretest {
namespace {

// Texts "a" and "b" give "a|b". No separator is added while the result is still empty, so an empty
// first text leaves no trace.
std::string Joined(const Json::Value& texts) {
  std::string joined;
  for (const Json::Value& text : texts)
    joined += (joined.empty() ? "" : "|") + text.asString();
  return joined;
}

// A dialog's data read back into the arguments it was built from.
std::string DescribeDialog(const std::string& data) {
  Json::Value d;
  Json::CharReaderBuilder builder;
  std::istringstream in(data);
  // Data that is no JSON object is shown as it came, so a failed comparison displays it. The
  // member lookups below need an object.
  if (!Json::parseFromStream(builder, in, &d, nullptr) || !d.isObject())
    return std::string(PageMessage::kShowErrorAlert) + "(not JSON: " + data + ")";
  auto text = [&d](const char* member) { return d[member].asString(); };
  const std::string primary = d[PageField::kButtonsData][PageField::kPrimaryButtonStr].asString();
  // The presence of a member, not its value, decides the kind. Confirmation is tested first, so
  // data with both members reads as a confirmation.
  if (d.isMember(PageField::kDialogTypeConfirmation)) {
    return "showConfirmationAlert(" + text(PageField::kErrorType) + "," +
           text(PageField::kErrorTitle) + "," + text(PageField::kErrorParam) + "," + primary + ")";
  }
  if (d.isMember(PageField::kShowIncompatibilityDetails)) {
    return "showIncompatibilityAlert(" + text(PageField::kErrorType) + "," +
           text(PageField::kErrorTitle) + "," + text(PageField::kErrorCode) + "," + primary + "," +
           Joined(d[PageField::kErrorFixes]) + ")";
  }
  return "showErrorAlert(" + text(PageField::kErrorType) + "," + primary + "," +
         text(PageField::kErrorCode) + "," + text(PageField::kErrorParam) + "," +
         text(PageField::kErrorTitle) + "," + text(PageField::kMoreInfoLink) + "," +
         text(PageField::kAppendParamsAtEnd) + "," + Joined(d[PageField::kErrorFixes]) + "," +
         text(PageField::kAdditionalErrorDescription) + ")";
}

}  // namespace

void WorkflowFixture::SetUp() {
  ContextFixture::SetUp();
  context_ = ApplicationContext::getInstance();
  // A windowed run's window and page, as `initialize` makes them.
  context_->viewMediatorUIMac = context_->neighbours().makeViewMediatorUIMac();
  context_->viewMediator = context_->neighbours().makeViewMediatorUI(0, nullptr);
  context_->productInstallManager = context_->neighbours().makeProductInstallManager();
  context_->isAdmin = false;
  // Borrowed from the context, which owns the manager; the pointer is good while the context keeps
  // it.
  manager_ = context_->workflowManager.get();
  // Drops the calls made by the set-up, so a test's first look at the record starts with its own.
  Forget();
}

// The returned state is the one found when runCurrentState comes back; work a handler left on
// another thread may still change it.
WorkflowStateId WorkflowFixture::Step(WorkflowStateId state) {
  manager_->clearError();
  manager_->setExitCode(0);
  manager_->setCurrentUIAction(UI_ACTION_NONE);
  manager_->setCurrentState(state);
  // Comes after the setters, so anything they record is not counted as part of the step.
  Forget();
  manager_->runCurrentState();
  return manager_->getCurrentState();
}

std::string WorkflowFixture::SilentStep(WorkflowStateId state) {
  // Not put back afterwards: later steps of the same test are silent too.
  context_->isSilent = true;
  testing::internal::CaptureStdout();
  Step(state);
  return testing::internal::GetCapturedStdout();
}

std::vector<std::string> WorkflowFixture::Calls(const std::string& prefix) const {
  // A copy, so calls added meanwhile by another thread do not disturb the loop.
  std::vector<std::string> calls = record_->calls();
  std::vector<std::string> found;
  for (size_t i = seen_; i < calls.size(); ++i) {
    if (calls[i].compare(0, prefix.size(), prefix) == 0)
      found.push_back(calls[i]);
  }
  return found;
}

// SentMessages reads a whole record and knows no mark, so the mediator's calls since the mark are
// first copied into a record of their own.
std::vector<uitest::SentMessage> WorkflowFixture::SentToPage() const {
  CallRecord since;
  for (const std::string& call : Calls("ViewMediator::"))
    since.add(call);
  return uitest::SentMessages(since);
}

std::vector<std::string> WorkflowFixture::PageMessages() const {
  std::vector<std::string> described;
  for (const auto& [name, data] : SentToPage()) {
    if (name == PageMessage::kShowErrorAlert)
      described.push_back(DescribeDialog(data));
    else
      described.push_back(data.empty() ? name : name + "(" + data + ")");
  }
  return described;
}

std::vector<std::string> WorkflowFixture::DialogTextsMissing() const {
  std::vector<std::string> missing;
  for (const auto& [name, data] : SentToPage()) {
    if (name != PageMessage::kShowErrorAlert)
      continue;
    Json::Value d;
    Json::CharReaderBuilder builder;
    std::istringstream in(data);
    // Unreadable data names no texts to look up; PageMessages is where it shows.
    if (!Json::parseFromStream(builder, in, &d, nullptr) || !d.isObject())
      continue;
    // A confirmation's message may come as its text, put together already;
    // an incompatibility's details are texts.
    const std::string message = d[PageField::kErrorType].asString();
    std::vector<std::string> fixes;
    if (!d.isMember(PageField::kShowIncompatibilityDetails)) {
      for (const Json::Value& fix : d[PageField::kErrorFixes])
        fixes.push_back(fix.asString());
    }
    // The message is looked up as a key if it starts with "vdq."; any other text is handed on as
    // empty.
    for (std::string& text : testbed::DialogTextsMissing(
             message.rfind("vdq.", 0) == 0 ? message : "", d[PageField::kErrorTitle].asString(),
             fixes, d[PageField::kAdditionalErrorDescription].asString()))
      missing.push_back(std::move(text));
  }
  return missing;
}

namespace {
const char kKepLog[] = "/.local/state/Vandry/TVD/KEP.log";
}  // namespace

std::string WorkflowFixture::KepLog() const {
  const std::string path = home_ + kKepLog;
  return testsupport::Inspect(path).exists ? testsupport::ReadFile(path) : "";
}

std::vector<std::string> WorkflowFixture::StatesLogged(size_t& from) const {
  const std::string log = KepLog();
  // Whole lines only: a line still being written is read the next time.
  const size_t lastLine = log.rfind('\n');
  // One past the last newline: for "ab\ncd" it is 3, so a mark at 3 or later waits for the next
  // call. With no newline it is 0 and nothing is read.
  const size_t whole = lastLine == std::string::npos ? 0 : lastLine + 1;
  const std::string mark = "Performing operations for state: ";
  std::vector<std::string> states;
  for (size_t at = log.find(mark, from); at != std::string::npos && at < whole;
       at = log.find(mark, at + 1)) {
    // The mark lies before the last newline, so the search for the line's end finds one.
    const size_t start = at + mark.size();
    states.push_back(log.substr(start, log.find('\n', start) - start));
  }
  // Never moves back, even if the log is now shorter than `from`.
  from = std::max(from, whole);
  return states;
}

size_t WorkflowFixture::KepLogSize() const {
  std::error_code error;
  // The overload with an error code does not throw, so a log that is not there yet gives 0.
  const uintmax_t size = std::filesystem::file_size(home_ + kKepLog, error);
  return error ? 0 : static_cast<size_t>(size);
}

}  // namespace coretest
