// The product installation through the desktop service: its messages as the
// messaging library's thread hands them over, its two waits on the scaled
// clock, and what reaches the workflow, the page and the desktop service
// (recording fakes of the core's interface and of the messaging wrapper).
#include "elevation/product_install_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/testing/fake_application_context.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/xml_parser.h"
#include "platform/timing.h"
#include "testbed/support/bundle_texts.h"
#include "testbed/support/log_capture.h"
#include "ui/testing/recording_view_mediator.h"

namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using Wait = ProductInstallManager::Wait;

// A recorded call reads as its name, an opening parenthesis, the arguments joined by commas and a
// closing parenthesis. `Sent` picks calls by this prefix and `Payload` cuts the message name out
// right after it, so the text has to end with the parenthesis.
const std::string kSend = "TrellanWrapperHelper::sendTrellanMessage(";
// The registration and the deregistration carry no data, so their recorded text ends in ",)" and a
// whole call can be compared for equality.
const std::string kRegister = kSend + "trellan.SuiteMessage.tvdc.apps.registerForStatusMessages,)";
const std::string kDeregister =
    kSend + "trellan.SuiteMessage.tvdc.apps.deregisterForStatusMessages,)";

// A status message of the desktop service; `inner` goes inside <status>.
std::string Status(const std::string& status, const std::string& inner = "",
                   const std::string& sapCode = "PHSP", const std::string& command = "install") {
  // The outer <status> is a container and the inner one holds the name. `inner` follows the name,
  // so <cancelable>, <errorDetails> or <confirmationDetails> become siblings of the command and
  // the name, which is where the parser looks for them.
  return "<response><sapCode>" + sapCode + "</sapCode><status><command>" + command +
         "</command><status>" + status + "</status>" + inner + "</status></response>";
}

// The ID "C-1" and the version "3" are fixed, because the tests expect the same two values back in
// the stored details and in the answer to the confirmation. The body and the buttons come in
// through `more`.
std::string Confirmation(const std::string& type, const std::string& more) {
  return Status("needConfirmation", "<confirmationDetails><confirmationType>" + type +
                                        "</confirmationType><confirmationID>C-1</confirmationID>"
                                        "<confirmationVersion>3</confirmationVersion>" +
                                        more + "</confirmationDetails>");
}

// An empty `id` leaves the <id> element out altogether. That makes a "continue" button which
// cannot be answered, the kind the parser has to pass over.
std::string Button(const std::string& value, const std::string& id) {
  return "<confirmationButtons><value>" + value + "</value>" +
         (id.empty() ? "" : "<id>" + id + "</id>") + "</confirmationButtons>";
}

// The periods the waits open, as their threads report them.
class Periods {
 public:
  // Runs on the waiting threads while the test thread reads the list, so each access takes the
  // mutex.
  void add(Wait wait, int period) {
    std::lock_guard hold(mutex_);
    opened_.push_back({wait, period});
    changed_.notify_all();
  }
  // How many periods of that wait with that index were opened.
  int count(Wait wait, int period) {
    std::lock_guard hold(mutex_);
    int n = 0;
    for (const auto& [w, p] : opened_)
      n += (w == wait && p == period) ? 1 : 0;
    return n;
  }
  // Waits (bounded far beyond the work) until `count` reaches `atLeast`.
  bool waitFor(Wait wait, int period, int atLeast = 1) {
    std::unique_lock hold(mutex_);
    // The predicate counts the whole list again on each wake-up, so periods opened before the call
    // count too. Indexes start at 0 in every waiting thread, so a second entry for the same wait
    // and index 0 means that a second thread was started. The 30 s are real time, not the scaled
    // clock.
    return changed_.wait_for(hold, 30s, [&] {
      int n = 0;
      for (const auto& [w, p] : opened_)
        n += (w == wait && p == period) ? 1 : 0;
      return n >= atLeast;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<Wait, int>> opened_;
};

// Drives one manager against recording fakes. A test sets its hooks and the workflow state, makes
// the manager through `Manager`, hands it messages with `processAppsBLMsg` or `Receive`, and reads
// the outcome from the call record (`Sent`, `Shown`), the captured log and the opened periods.
// Hooks must be in place before a wait starts, because the waiting threads read them without a
// lock.
class ProductInstallManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With 0.001 a 5000 ms acknowledgement period takes about 5 ms of real time and a 200000 ms
    // response period about 200 ms. `NowMs` follows the same scale, so the tests compare its
    // differences with the unscaled constants.
    platform::Timing::SetScaleForTesting(0.001);
    // The product code is given in lower case on purpose: messages must carry it as "PHSP" to be
    // accepted, and the payloads sent out carry "PHSP" as well.
    context_.config.initFromXml(
        "<config><sapCode>phsp</sapCode><version>25.1</version>"
        "<productName>Lumetra Studio</productName></config>");
  }
  void TearDown() override {
    // The manager goes first because its destructor ends and joins both waits. Resetting the scale
    // earlier would let a running wait see the clock change under it.
    manager_.reset();
    platform::Timing::SetScaleForTesting(1);
  }

  // Made once the test has set what the record answers (the waiting threads
  // read its hook).
  ProductInstallManager& Manager() {
    if (!manager_) {
      manager_ = std::make_unique<ProductInstallManager>();
      // Installed straight after construction, before any call can start a thread, since the
      // setter takes no lock. `onPeriod_` runs before the period is added to the list, so once
      // `waitFor` returns, the test's own reaction to that period is complete.
      manager_->setPeriodHookForTesting([this](Wait wait, int period) {
        if (onPeriod_)
          onPeriod_(wait, period);
        periods_.add(wait, period);
      });
    }
    return *manager_;
  }
  IWorkflowManager* Workflow() { return context_.getWorkflowManager(); }
  void SetState(WorkflowStateId state) { Workflow()->setCurrentState(state); }
  // Type 1 marks a status message. The tests pass type 0 directly, with an empty text, for an
  // acknowledgement.
  void Receive(const std::string& status) { Manager().processAppsBLMsg(1, status); }

  Strings Sent() const { return record_->callsStartingWith(kSend); }
  // The recorded calls of the view mediator, the window and the dialogs.
  Strings Shown() const {
    Strings shown;
    // Keeps the recorded order, so a test can check that the close button is set before the
    // progress or the dialog. The sends to the desktop service are left out and read through
    // `Sent`.
    for (const std::string& call : record_->calls()) {
      if (call.rfind("ViewMediator::update", 0) == 0 ||
          call.rfind("ViewMediatorUIMac::setCloseButtonEnabled", 0) == 0 ||
          call.rfind("WorkflowManager::show", 0) == 0 || call == "WorkflowManager::clearError")
        shown.push_back(call);
    }
    return shown;
  }
  // Bounded far beyond the work: threads of the manager record on their own.
  bool Eventually(const std::function<bool()>& condition) {
    // Polls because the record gives no signal when a call arrives. 30000 rounds of at least 1 ms
    // give 30 s or more of real time before it gives up.
    for (int i = 0; i < 30000; ++i) {
      if (condition())
        return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  size_t CountOf(const std::string& call) const {
    size_t n = 0;
    for (const std::string& recorded : record_->calls())
      n += recorded == call ? 1 : 0;
    return n;
  }

  // The message name and the payload's elements as "name=value", in order.
  static Strings Payload(const std::string& sent) {
    // The search starts behind the prefix, and the first comma ends the message name. The length
    // then drops the comma and the closing parenthesis: in a text of 9 characters with the comma
    // at index 3, 9 - 3 - 2 = 4 characters of payload remain.
    const size_t comma = sent.find(',', kSend.size());
    Strings elements{sent.substr(kSend.size(), comma - kSend.size())};
    NelvoUtils::XMLParser document;
    // A payload that does not parse yields one marker text, which shows up in the failed
    // comparison in place of the elements.
    if (!document.initWithXMLString(sent.substr(comma + 1, sent.size() - comma - 2)))
      return {"<not XML>"};
    int32_t count = 0;
    NelvoUtils::TLNodeList list = document.getNodeListForXQuery("/data/*", &count);
    for (int32_t i = 0; i < count; ++i) {
      for (const auto& [name, value] :
           document.getMapOfNode(document.getNodeAtIndexFromNodeList(list, i)))
        elements.push_back(name + "=" + value);
    }
    return elements;
  }

  testsupport::LogCapture log_;
  // Declared before the context and the view mediator, which are built from it: all of them write
  // to this one record, so calls from different parts keep their common order.
  std::shared_ptr<coretest::CallRecord> record_ = std::make_shared<coretest::CallRecord>();
  coretest::FakeApplicationContext context_{record_};
  uitest::RecordingViewMediator& page_{uitest::InstallRecordingViewMediator(context_)};
  Periods periods_;
  std::function<void(Wait, int)> onPeriod_;  // set before the manager is made
  // Declared last and so destroyed first: its threads use the record, the context, the periods and
  // the hook, which must outlive them.
  std::unique_ptr<ProductInstallManager> manager_;
};

// Names are compared exactly, case included: "inProgress" is status 5 while "InProgress" is
// refused, and "Finsihing" is 6 while "Finishing" is refused. Product code and command must match
// too. Optional values that are missing or odd do not cause a refusal.
TEST_F(ProductInstallManagerTest, StatusMessagesAreReadOnlyForTheProductAndTheInstall) {
  struct Case {
    const char* what;
    std::string text;
    bool handled;
    // In `percent`, -1 means that the message had no such element. A text that is no number, such
    // as "abc", gives 0 instead, so the two cases stay apart.
    int32_t status, errorCode, percent;
    bool cancelable;
  };
  const Case cases[] = {
      {"in progress", Status("inProgress", "<totalProgressPercent>42</totalProgressPercent>"), true,
       5, 0, 42, true},
      {"the table's spelling", Status("Finsihing"), true, 6, 0, -1, true},
      {"product code in another case", Status("inProgress", "", "Phsp"), false, 0, 0, -1, true},
      {"no product code",
       "<response><status><command>install</command><status>Completed"
       "</status></status></response>",
       false, 0, 0, -1, true},
      {"another command", Status("inProgress", "", "PHSP", "uninstall"), false, 0, 0, -1, true},
      {"InProgress", Status("InProgress"), false, 0, 0, -1, true},
      {"Finishing", Status("Finishing"), false, 0, 0, -1, true},
      {"cancelable false", Status("Waiting", "<cancelable>false</cancelable>"), true, 0, 0, -1,
       false},
      {"cancelable FALSE", Status("Waiting", "<cancelable>FALSE</cancelable>"), true, 0, 0, -1,
       true},
      {"percent abc", Status("Extracting", "<totalProgressPercent>abc</totalProgressPercent>"),
       true, 1, 0, 0, true},
      {"failed with a code",
       Status("Failed", "<errorDetails><errorCode>121</errorCode></errorDetails>"), true, 2, 121,
       -1, true},
      {"failed without a code", Status("Failed"), true, 2, 0, -1, true},
      {"confirmation without a type", Status("needConfirmation"), false, 8, 0, -1, true},
      {"not XML", "<response>", false, 0, 0, -1, true},
      {"empty", "", false, 0, 0, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh message for each row, so that a field the parser does not set shows its default and
    // not the value of the row before.
    AppsBLStatusMsg read;
    EXPECT_EQ(Manager().parseStatusMsg(c.text, read), c.handled);
    if (!c.handled)
      continue;
    EXPECT_EQ(read.status, c.status);
    EXPECT_EQ(read.errorCode, c.errorCode);
    EXPECT_EQ(read.totalProgressPercent, c.percent);
    EXPECT_EQ(read.cancelable, c.cancelable);
  }
}

// Of the four buttons, "b0" is passed over because its value is "quit", the next because it has no
// id, and "b2" is taken. "b3" would do as well but comes later.
TEST_F(ProductInstallManagerTest, AConfirmationTakesTheFirstContinueButtonWithAnId) {
  AppsBLStatusMsg read;
  ASSERT_TRUE(Manager().parseStatusMsg(
      Confirmation("ConflictingProcess",
                   "<confirmationBody><conflictingProcessesList>Editor, Viewer"
                   "</conflictingProcessesList></confirmationBody>" +
                       Button("quit", "b0") + Button("continue", "") + Button("continue", "b2") +
                       Button("continue", "b3")),
      read));
  EXPECT_EQ(read.status, 8);
  // Where `errorParam` comes from depends on the type: the list of conflicting processes here, the
  // product to uninstall for "LMTRUninstallInfo" below.
  EXPECT_EQ(read.errorParam, "Editor, Viewer");
  ProductInstallManager::ConfirmationDetails details = Manager().confirmationDetails();
  EXPECT_EQ(details.continueButtonID, "b2");
  EXPECT_EQ(details.confirmationType, "ConflictingProcess");
  EXPECT_EQ(details.confirmationID, "C-1");
  EXPECT_EQ(details.confirmationVersion, "3");

  AppsBLStatusMsg uninstall;
  ASSERT_TRUE(Manager().parseStatusMsg(
      Confirmation("LMTRUninstallInfo",
                   "<additionalData><uninstallProductName>Old Reader</uninstallProductName>"
                   "</additionalData>" +
                       Button("continue", "go")),
      uninstall));
  EXPECT_EQ(uninstall.errorParam, "Old Reader");

  // Without a usable button the message is dropped, as is one without a type.
  AppsBLStatusMsg dropped;
  EXPECT_FALSE(Manager().parseStatusMsg(
      Confirmation("ConflictingProcess", Button("continue", "") + Button("quit", "q")), dropped));
  // The "go" of the confirmation before is gone: a refused confirmation must not leave an older
  // button id behind that a later answer could use.
  EXPECT_EQ(Manager().confirmationDetails().continueButtonID, "");
  // INSTALL_PRODUCT counts as a running installation, so the untouched page below comes from the
  // refused message and not from a state in which statuses are ignored.
  SetState(INSTALL_PRODUCT);
  Receive(Status("needConfirmation", "<confirmationDetails/>"));
  EXPECT_FALSE(Manager().isErrorOrConfirmationShown());
  EXPECT_TRUE(log_.contains("Inside parseStatusMsg, confirmationType not present"));
  EXPECT_TRUE(log_.contains("Inside processAppsBLMsg, Status Msg Parsing failed"));
  EXPECT_TRUE(Shown().empty());
}

TEST_F(ProductInstallManagerTest, ErrorCodesBecomeTheirDialogs) {
  struct Row {
    // All codes of a row lead to the same dialog. `titled` means the title key is the dialog's key
    // with ".title" added, and `fixes` is the key of a further text the dialog offers, empty when
    // it has none.
    std::vector<int32_t> codes;
    std::string key;
    int32_t buttons;
    bool titled;
    std::string fixes;
  };
  auto R = [](std::vector<int32_t> codes, std::string key, int32_t buttons, bool titled = false,
              std::string fixes = "") {
    return Row{std::move(codes), std::move(key), buttons, titled, std::move(fixes)};
  };
  // The last row samples codes without a dialog of their own: zero, a gap between known codes, a
  // high one and a negative one. All of them must end in the generic dialog.
  const Row rows[] = {
      R({104, 107, 115, 116, 117, 126, 128, 139, 143, 209}, "vdq.error.product.invalidFile", 1),
      R({108}, "vdq.error.init.anotherMSIRunning", 1, true),
      R({113, 119, 122, 123, 125}, "vdq.error.generic.serverUnreachable", 1, true),
      R({114, 127}, "vdq.error.product.genericExtraction", 1),
      R({118}, "vdq.error.generic.networkUnavailable", 1, true),
      R({120, 203}, "vdq.error.product.diskSpace", 1),
      R({121}, "vdq.error.product.writeError", 1),
      R({131}, "vdq.error.product.conflictingProcess", 2, true),
      R({133}, "vdq.error.product.diskSpace.location", 1, true, "product.editLocationFreeSpace"),
      R({138}, "vdq.error.product.noMemory", 1),
      R({140}, "vdq.error.product.accessPermission", 0, true, "product.editLocation"),
      R({145}, "vdq.error.product.fileAlreadyExist", 1),
      R({146}, "vdq.error.product.fileMove", 1),
      R({147}, "vdq.error.product.fileCopy", 1),
      R({149}, "vdq.error.product.folderDel", 1),
      R({150}, "vdq.error.product.fileDel", 1),
      R({160}, "vdq.error.product.registry", 1),
      R({179, 181}, "vdq.error.product.pathInvalid", 0, true, "product.editLocation"),
      R({192}, "vdq.error.product.higherVersionInstalled", 1),
      R({202}, "vdq.error.product.pathUnavailable", 1),
      R({204}, "vdq.error.product.maxPath", 1),
      R({206}, "vdq.error.init.compatibility.generic", 1),
      R({207}, "vdq.error.product.betaVersion", 1),
      R({208}, "vdq.error.product.SyncFailure", 1),
      R({301}, "vdq.error.product.dllPatchRequired", 1),
      R({0, 182, 500, -1}, "vdq.error.product.generic", 1),
  };
  for (const Row& row : rows) {
    // Each text the dialog names is in every language the page ships.
    EXPECT_EQ(testbed::DialogTextsMissing(row.key, row.titled ? row.key + ".title" : "",
                                          row.fixes.empty() ? Strings{} : Strings{row.fixes}),
              Strings{});
    for (int32_t code : row.codes) {
      SCOPED_TRACE(code);
      // Cleared for each code, so that the comparison below sees exactly the two calls of one
      // dialog.
      record_->clearCalls();
      Manager().getErrorStringKey(code, "");
      const std::string n = std::to_string(code);
      // The close button is enabled first, then the dialog is shown. Code 133, for example, gives
      // "vdq.error.product.diskSpace.location,1,133,,vdq.error.product.diskSpace.location.title,,0,product.editLocationFreeSpace,2,"
      // between the parentheses.
      EXPECT_EQ(Shown(), (Strings{"ViewMediatorUIMac::setCloseButtonEnabled(main,1)",
                                  "WorkflowManager::showErrorAlert(" + row.key + "," +
                                      std::to_string(row.buttons) + "," + n + ",," +
                                      (row.titled ? row.key + ".title" : "") + ",,0," + row.fixes +
                                      ",2,)"}));
    }
  }
  // `getErrorStringKey` sets the flag itself, without a status message. The loop also shows that a
  // dialog already up does not hold back the next one.
  EXPECT_TRUE(Manager().isErrorOrConfirmationShown());

  // The parameter goes at the end exactly when there is one.
  record_->clearCalls();
  // Compared with the row for 131 above, "Editor" fills the fourth field and the seventh changes
  // from 0 to 1.
  Manager().getErrorStringKey(131, "Editor");
  EXPECT_TRUE(record_->contains(
      "WorkflowManager::showErrorAlert(vdq.error.product.conflictingProcess,2,131,Editor,"
      "vdq.error.product.conflictingProcess.title,,1,,2,)"));

  // 405 by how the process runs.
  for (const auto& [kind, key] : {std::pair{2, "vdq.error.product.platformIneligible.macarm64"},
                                  std::pair{1, "vdq.error.product.platformIneligible.generic"}}) {
    // The same manager gives the arm64 text for 2 and then the generic one for 1, so the kind is
    // read at each call and not kept from construction.
    context_.processorKind = kind;
    record_->clearCalls();
    Manager().getErrorStringKey(405, "");
    EXPECT_TRUE(record_->contains("WorkflowManager::showErrorAlert(" + std::string(key) +
                                  ",4,405,,vdq.error.product.noProgress.title,,0,,2,"
                                  "product.installInVDD)"))
        << kind;
    // The description names a fix, which the page shows in its words.
    EXPECT_EQ(testbed::DialogTextsMissing(key, "vdq.error.product.noProgress.title", {},
                                          "product.installInVDD"),
              Strings{});
  }
}

// No acknowledgement at all: the registration goes out 25 times, 5 s apart,
// then the desktop-service error, which moves the workflow on and so ends the
// wait.
TEST_F(ProductInstallManagerTest, AnUnansweredRegistrationGoesOut25TimesBeforeTheError) {
  // The hook makes the state change itself, on the waiting thread that reported the error. It is
  // set before the registration because that thread reads it.
  record_->afterCall = [this](const std::string& call) {
    if (call == "WorkflowManager::handleTDSConnectionError(registerAck-timeout)")
      SetState(PRODUCT_INSTALL_ERROR);
  };
  SetState(INSTALLING_PRODUCT);
  const int64_t start = platform::Timing::NowMs();
  Manager().registerWithAppBL();
  ASSERT_TRUE(Eventually([this] {
    return record_->contains("WorkflowManager::handleTDSConnectionError(registerAck-timeout)");
  }));
  // One registration plus `kRegistrationRepeats` (24) makes 25 periods of 5000 ms. The 25 taken
  // off allow 1 ms of rounding for each period, so at least 124975 ms must have passed.
  EXPECT_GE(platform::Timing::NowMs() - start, 25 * ProductInstallManager::kAckWaitMs - 25);
  manager_.reset();  // joins the wait
  // Counted only after the join, when no thread is left that could still send. The 25 warnings
  // below show that the last period also ran out before the error was raised.
  EXPECT_EQ(Sent(), Strings(25, kRegister));
  EXPECT_EQ(record_->callsStartingWith("WorkflowManager::handleTDSConnectionError").size(), 1u);
  EXPECT_EQ(log_.messagesAt(nelvo::kLogWarn),
            Strings(25, "Inside appsBLAckWaitingThreadProc, AppsBL register Ack TimeOUT"));
}

// An acknowledgement handed over while no period is open is not seen; one in a
// period ends the wait. An acknowledgement starts the response wait.
TEST_F(ProductInstallManagerTest, OnlyAnAcknowledgementDuringAPeriodIsSeen) {
  // The call runs on the waiting thread itself, after the event is published but before the wait
  // on it begins. The signal therefore has to stay set until the wait looks at it, and the manager
  // must not hold its lock while it runs the hook.
  onPeriod_ = [this](Wait wait, int period) {
    if (wait == Wait::kAcknowledgement && period == 1)
      Manager().processAppsBLMsg(0, "");
  };
  SetState(INSTALL_PRODUCT);
  // This acknowledgement starts the response wait, but the registration sent afterwards makes it
  // void for the acknowledgement wait. Period 0 therefore runs out and a second registration goes
  // out.
  Manager().processAppsBLMsg(0, "");  // before the registration
  ASSERT_TRUE(periods_.waitFor(Wait::kResponse, 0));
  const int64_t start = platform::Timing::NowMs();
  Manager().registerWithAppBL();
  ASSERT_TRUE(periods_.waitFor(Wait::kAcknowledgement, 1));
  // Period 1 can open only after period 0 has run its full 5000 ms; 1 ms is allowed for rounding.
  // The two registrations are the first one and the repeat between the two periods.
  EXPECT_GE(platform::Timing::NowMs() - start, ProductInstallManager::kAckWaitMs - 1);
  EXPECT_EQ(Sent(), Strings(2, kRegister));
  // Seen: nothing goes out again over several more periods.
  platform::Timing::Sleep(std::chrono::milliseconds(4 * ProductInstallManager::kAckWaitMs));
  EXPECT_EQ(Sent(), Strings(2, kRegister));
  EXPECT_EQ(periods_.count(Wait::kAcknowledgement, 2), 0);
  // The response wait had started already.
  EXPECT_TRUE(log_.contains("Inside startAppsBLResponseThread, Thread already running."));
  // Two acknowledgements arrived, yet index 0 was opened once: the second did not start another
  // response thread.
  EXPECT_EQ(periods_.count(Wait::kResponse, 0), 1);
}

// The service's acknowledgement can come before the wait's period is open
// (here within the registration's own send): it ends the wait all the same,
// where it was lost and the registration went out again, unanswered, until
// the desktop-service error.
TEST_F(ProductInstallManagerTest, AnAcknowledgementBeforeThePeriodOpensEndsTheWait) {
  // The acknowledgement arrives while the registration is still being sent. It survives only if
  // the mark of an earlier acknowledgement is cleared before the send; clearing it afterwards
  // would wipe out this one.
  record_->afterCall = [this](const std::string& call) {
    if (call == kRegister)
      Manager().processAppsBLMsg(0, "");
  };
  SetState(INSTALL_PRODUCT);
  Manager().registerWithAppBL();
  ASSERT_TRUE(periods_.waitFor(Wait::kResponse, 0));
  // Three periods' worth of time: had the acknowledgement been lost, further registrations would
  // have been recorded by now.
  platform::Timing::Sleep(std::chrono::milliseconds(3 * ProductInstallManager::kAckWaitMs));
  EXPECT_EQ(Sent(), Strings{kRegister});
  EXPECT_FALSE(log_.contains("Inside appsBLAckWaitingThreadProc, AppsBL register Ack TimeOUT"));
}

// Statuses restart the 200 s period; without one, in INSTALLING_PRODUCT, the
// service is deregistered and the desktop-service error raised.
TEST_F(ProductInstallManagerTest, TheResponseWaitTimesOutOnlyWhileInstallingTheProduct) {
  // Written on the waiting thread and read by the test, hence atomic. It is shared because
  // `onPeriod_` is a member and outlives the test's local variables.
  auto lastPeriodStart = std::make_shared<std::atomic<int64_t>>(0);
  // Periods 0 to 3 each receive a status and end early, with 0, 10, 20 and 30 percent. Period 4
  // receives none and is the one that has to run out, so its start is noted.
  onPeriod_ = [this, lastPeriodStart](Wait wait, int period) {
    if (wait == Wait::kResponse && period == 4)
      lastPeriodStart->store(platform::Timing::NowMs());
    if (wait == Wait::kResponse && period < 4)
      Receive(Status("inProgress", "<totalProgressPercent>" + std::to_string(10 * period) +
                                       "</totalProgressPercent>"));
  };
  record_->afterCall = [this](const std::string& call) {
    if (call == "WorkflowManager::handleTDSConnectionError(progress-timeout)")
      SetState(PRODUCT_INSTALL_ERROR);
  };
  SetState(INSTALLING_PRODUCT);
  Manager().processAppsBLMsg(0, "");
  ASSERT_TRUE(periods_.waitFor(Wait::kResponse, 4));
  ASSERT_TRUE(Eventually([this] {
    return record_->contains("WorkflowManager::handleTDSConnectionError(progress-timeout)");
  }));
  // Measured from the start of period 4, which shows that the last status gave a full new 200000
  // ms and not the rest of an earlier period.
  EXPECT_GE(platform::Timing::NowMs() - lastPeriodStart->load(),
            ProductInstallManager::kResponseWaitMs - 1);
  manager_.reset();
  EXPECT_EQ(Sent(), Strings{kDeregister});
  // 30 is the percent sent in period 3 (10 * 3), the last status before the silence; it reached
  // the page once.
  EXPECT_EQ(CountOf("ViewMediator::updateProductProgress(30)"), 1u);
  EXPECT_EQ(record_->callsStartingWith("WorkflowManager::handleTDSConnectionError").size(), 1u);
  EXPECT_TRUE(log_.contains("Inside appsBLResponseWaitingThreadProc, AppsBL response TimeOUT"));
}

TEST_F(ProductInstallManagerTest, OutsideInstallingTheProductATimeOutOnlyEndsThePeriod) {
  SetState(INSTALL_PRODUCT);
  Manager().processAppsBLMsg(0, "");
  // Index 3 needs three full periods to run out one after the other, about 600 ms of real time,
  // with the same thread going on counting.
  ASSERT_TRUE(periods_.waitFor(Wait::kResponse, 3));
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(record_->callsStartingWith("WorkflowManager::handleTDSConnectionError").empty());
  // Leaving the running states ends the wait.
  SetState(POST_PRODUCT_INSTALL);
  manager_.reset();
  // Checked again after the join: ending the manager does not send a deregistration of its own.
  EXPECT_TRUE(Sent().empty());
}

TEST_F(ProductInstallManagerTest, StatusesMoveTheProgressAndTheCloseButton) {
  SetState(INSTALL_PRODUCT);
  Receive(Status("inProgress", "<totalProgressPercent>40</totalProgressPercent>"));
  Receive(Status("Extracting", "<cancelable>false</cancelable>"));
  Receive(Status("Waiting", "<cancelable>FALSE</cancelable>"));
  Receive(Status("inProgress", "<totalProgressPercent>101</totalProgressPercent>"));
  Receive(Status("Cancelling"));
  // Every status sets the close button first. 40 then moves the progress and "Extracting" has its
  // own update, while "Waiting", 101 and "Cancelling" add nothing. Only the exact text "false"
  // disables the button, so "FALSE" enables it.
  EXPECT_EQ(Shown(), (Strings{"ViewMediatorUIMac::setCloseButtonEnabled(main,1)",
                              "ViewMediator::updateProductProgress(40)",
                              "ViewMediatorUIMac::setCloseButtonEnabled(main,0)",
                              "ViewMediator::updateProductExtractProgress",
                              "ViewMediatorUIMac::setCloseButtonEnabled(main,1)",
                              "ViewMediatorUIMac::setCloseButtonEnabled(main,1)",
                              "ViewMediatorUIMac::setCloseButtonEnabled(main,1)"}));
  // 101 percent is outside the range and is not taken for the end of the installation, which
  // exactly 100 would be.
  EXPECT_EQ(Workflow()->getCurrentState(), INSTALL_PRODUCT);
  EXPECT_TRUE(Sent().empty());

  // Without a window the close button is left alone.
  record_->hasMainWindow = false;
  record_->clearCalls();
  Receive(Status("inProgress", "<cancelable>false</cancelable>"));
  EXPECT_TRUE(Shown().empty());
  EXPECT_TRUE(record_->contains("ViewMediatorUIMac::getMainWindow"));
}

TEST_F(ProductInstallManagerTest, AFailureShowsItsDialogUntilAStatusWithAPercentResumes) {
  SetState(INSTALL_PRODUCT);
  Manager().processAppsBLMsg(0, "");
  // Makes sure the first response thread has reported its period 0, so that a second report of
  // index 0 further down can only come from a new thread.
  ASSERT_TRUE(periods_.waitFor(Wait::kResponse, 0));

  // Code 131 in a failed status shows nothing, although `getErrorStringKey` has a dialog for it:
  // that dialog is raised by a confirmation, which brings the names of the processes.
  Receive(Status("Failed", "<errorDetails><errorCode>131</errorCode></errorDetails>"));
  EXPECT_FALSE(Manager().isErrorOrConfirmationShown());
  EXPECT_TRUE(record_->callsStartingWith("WorkflowManager::show").empty());

  Receive(Status("Failed",
                 "<cancelable>false</cancelable><errorDetails><errorCode>121</errorCode>"
                 "</errorDetails>"));
  EXPECT_TRUE(Manager().isErrorOrConfirmationShown());
  const Strings shown = Shown();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back(),
            "WorkflowManager::showErrorAlert(vdq.error.product.writeError,1,121,,,,0,,2,)");
  // The message says "cancelable" false, yet the button is enabled right before the dialog, so the
  // user can close the window while the error is up.
  EXPECT_EQ(shown[shown.size() - 2], "ViewMediatorUIMac::setCloseButtonEnabled(main,1)");

  // A status without a percent changes nothing; one with a percent resumes
  // the installation and starts a new response wait.
  Receive(Status("inProgress"));
  EXPECT_TRUE(Manager().isErrorOrConfirmationShown());
  EXPECT_FALSE(record_->contains("WorkflowManager::clearError"));
  Receive(Status("inProgress", "<totalProgressPercent>55</totalProgressPercent>"));
  EXPECT_FALSE(Manager().isErrorOrConfirmationShown());
  EXPECT_TRUE(record_->contains("WorkflowManager::clearError"));
  // Two reports of index 0 mean two threads. The missing "already running" text below shows that
  // the failure had ended the first wait before the new one began.
  EXPECT_TRUE(periods_.waitFor(Wait::kResponse, 0, 2));
  EXPECT_FALSE(log_.contains("Inside startAppsBLResponseThread, Thread already running."));
}

TEST_F(ProductInstallManagerTest, TheEndOfTheInstallationDeregistersAndMovesOn) {
  const std::string cases[] = {
      Status("inProgress", "<totalProgressPercent>100</totalProgressPercent>"),
      Status("Completed"),
      Status("alreadyInstalled"),
  };
  for (const std::string& status : cases) {
    SCOPED_TRACE(status);
    // Set again in each round because the round before left the workflow in POST_PRODUCT_INSTALL,
    // where statuses are ignored.
    SetState(INSTALLING_PRODUCT);
    record_->clearCalls();
    Receive(status);
    EXPECT_EQ(Sent(), Strings{kDeregister});
    EXPECT_EQ(Workflow()->getCurrentState(), POST_PRODUCT_INSTALL);
  }
  // Afterwards statuses are ignored and the close button keeps its state.
  record_->clearCalls();
  Receive(Status("inProgress",
                 "<cancelable>false</cancelable>"
                 "<totalProgressPercent>100</totalProgressPercent>"));
  EXPECT_TRUE(Shown().empty());
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(log_.contains("Got progress message after product installation is done."));
}

TEST_F(ProductInstallManagerTest, AnUninstallConfirmationPutsInTheProductAndItsVersion) {
  // Stands in front of each localized text, so the placeholders can be checked. "{appName}" occurs
  // twice to show that every occurrence is replaced: the result starts "Lumetra Studio 25.1 needs
  // Lumetra Reader gone (Lumetra Studio): ".
  record_->localizedStringPrefix = "{appName} {version} needs {errorParam} gone ({appName}): ";
  SetState(INSTALL_PRODUCT);
  Receive(Confirmation("LMTRUninstallInfo", Button("continue", "go")));
  EXPECT_TRUE(Manager().isErrorOrConfirmationShown());
  EXPECT_EQ(Workflow()->sharedState().errorCodeText, "C714");
  // The message names no product to uninstall, so "Lumetra Reader" is put in as the default. The
  // title goes out as its bare key, without the prefix.
  EXPECT_TRUE(record_->contains(
      "WorkflowManager::showConfirmationAlert(Lumetra Studio 25.1 needs Lumetra Reader gone "
      "(Lumetra Studio): vdq.error.product.interOPConfirmation,"
      "vdq.error.product.interOPConfirmation.title,,0,,6)"));

  record_->clearCalls();
  Receive(Confirmation("LMTRUninstallInfo",
                       "<additionalData><uninstallProductName>Old Reader</uninstallProductName>"
                       "</additionalData>" +
                           Button("continue", "go")));
  EXPECT_EQ(record_
                ->callsStartingWith("WorkflowManager::showConfirmationAlert(Lumetra Studio 25.1 "
                                    "needs Old Reader gone")
                .size(),
            1u);
}

TEST_F(ProductInstallManagerTest, ConfirmationsOfOtherKindsOrWithoutProcessesAreDropped) {
  SetState(INSTALL_PRODUCT);
  // The type is known and the button usable, but there is no list of processes, so `errorParam`
  // stays empty and there is nothing to name in the dialog. "Reboot" below parses as well and is
  // dropped for its type.
  Receive(Confirmation("ConflictingProcess", Button("continue", "b1")));
  EXPECT_FALSE(Manager().isErrorOrConfirmationShown());
  EXPECT_TRUE(log_.contains("Inside handleInstallStatusMsg, statusMsg.errorParam empty"));
  Receive(Confirmation("Reboot", Button("continue", "b1")));
  EXPECT_FALSE(Manager().isErrorOrConfirmationShown());
  EXPECT_TRUE(log_.contains(
      "Inside handleInstallStatusMsg, Sumira not handling confirmationType : Reboot"));
  EXPECT_TRUE(record_->callsStartingWith("WorkflowManager::show").empty());

  // A retry then asks for the install, not for a confirmation.
  Manager().productPerformAction(0);
  ASSERT_EQ(Sent().size(), 1u);
  // Both dropped messages had a usable button, so it is the pending flag, not the parsed details,
  // that decides between a confirmation and a plain install.
  EXPECT_EQ(Payload(Sent()[0])[0], "trellan.SuiteMessage.tvdc.apps.performAppAction");
}

TEST_F(ProductInstallManagerTest, ARetryAnswersAPendingConfirmationOnce) {
  SetState(INSTALL_PRODUCT);
  Receive(
      Confirmation("ConflictingProcess",
                   "<confirmationBody><conflictingProcessesList>Editor</conflictingProcessesList>"
                   "</confirmationBody>" +
                       Button("continue", "b2")));
  EXPECT_TRUE(record_->contains(
      "WorkflowManager::showErrorAlert(vdq.error.product.conflictingProcess,2,131,Editor,"
      "vdq.error.product.conflictingProcess.title,,1,,2,)"));
  // The first call uses up the pending confirmation and sends the answer. The second finds none
  // pending and asks for the install.
  Manager().productPerformAction(0);
  Manager().productPerformAction(0);
  const Strings sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  // "version" is the product's from the configuration, while "confirmationVersion" is the 3 the
  // message brought. The command is "conflict" for this type, and the chosen button's id goes back
  // as "confirmationValue".
  EXPECT_EQ(Payload(sent[0]),
            (Strings{"trellan.SuiteMessage.tvdc.apps.confirmAppAction", "confirmationSAPCode=PHSP",
                     "confirmationType=ConflictingProcess", "confirmationVersion=3",
                     "confirmationValue=b2", "confirmationID=C-1", "command=conflict",
                     "sapCode=PHSP", "version=25.1"}));
  EXPECT_EQ(Payload(sent[1]), (Strings{"trellan.SuiteMessage.tvdc.apps.performAppAction",
                                       "command=install", "sapCode=PHSP", "version=25.1"}));

  // An uninstall confirmation is answered with its own command.
  record_->clearCalls();
  Receive(Confirmation("LMTRUninstallInfo", Button("continue", "go")));
  Manager().productPerformAction(0);
  ASSERT_EQ(Sent().size(), 1u);
  const Strings answer = Payload(Sent()[0]);
  // Index 0 is the message name, so the payload elements start at 1: the button's id is the fourth
  // of them and the command the sixth.
  EXPECT_EQ(answer[0], "trellan.SuiteMessage.tvdc.apps.confirmAppAction");
  EXPECT_EQ(answer[4], "confirmationValue=go");
  EXPECT_EQ(answer[6], "command=lmtrUninstallInfo");
}

TEST_F(ProductInstallManagerTest, EachActionSendsItsPayload) {
  // No installation is running in this state, and the actions are sent all the same.
  SetState(POST_PRODUCT_INSTALL);
  for (const auto& [action, command] :
       {std::pair{0, "install"}, std::pair{1, "launch"}, std::pair{2, "cancel"}}) {
    SCOPED_TRACE(action);
    record_->clearCalls();
    Manager().productPerformAction(action);
    ASSERT_EQ(Sent().size(), 1u);
    EXPECT_EQ(Payload(Sent()[0]),
              (Strings{"trellan.SuiteMessage.tvdc.apps.performAppAction",
                       std::string("command=") + command, "sapCode=PHSP", "version=25.1"}));
  }
  record_->clearCalls();
  // 3 is the first number without a command: it is logged and nothing is sent.
  Manager().productPerformAction(3);
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(log_.contains("Inside productPerformAction, undefined request"));

  Manager().deregisterFromAppBL();
  EXPECT_EQ(Sent(), Strings{kDeregister});
}

// Both waits in a period of the real length (scaled up): the destructor ends
// them at once though the installation goes on.
TEST_F(ProductInstallManagerTest, DestructionEndsBothWaitsPromptly) {
  // With 10 the acknowledgement period takes 50 s of real time and the response period 2000 s, so
  // an end within 5 s cannot come from a period running out.
  platform::Timing::SetScaleForTesting(10);
  SetState(INSTALLING_PRODUCT);
  Manager().registerWithAppBL();
  // Action 0 starts the response wait without any acknowledgement, so both waits run at the same
  // time.
  Manager().productPerformAction(0);
  // Both periods must be open before the manager goes, so that the destructor really has to wake
  // two waiting threads.
  ASSERT_TRUE(periods_.waitFor(Wait::kAcknowledgement, 0));
  ASSERT_TRUE(periods_.waitFor(Wait::kResponse, 0));
  // Real time is measured here, because the scaled clock would not show how long the join takes
  // for the caller.
  const auto start = std::chrono::steady_clock::now();
  manager_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The state is still a running one, so the waits were ended by the stop alone, and neither of
  // them took its early wake-up for a timeout.
  EXPECT_EQ(Workflow()->getCurrentState(), INSTALLING_PRODUCT);
  EXPECT_TRUE(record_->callsStartingWith("WorkflowManager::handleTDSConnectionError").empty());
}

}  // namespace
