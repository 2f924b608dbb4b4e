#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "api/testing/call_record.h"
#include "api/testing/fake_application_context.h"
#include "api/testing/recording_fakes.h"
#include "ui/view_mediator_base.h"

namespace uitest {

// The one recording double of the view mediator: the real senders of
// ViewMediatorBase build every page message, and the double records what
// leaves through `sendMessageToView` as "ViewMediator::<name>(<data>)", or
// "ViewMediator::<name>" without data. A new page message needs nothing here.
// Its own operations are recorded as "ViewMediator::startSignIn",
// "ViewMediator::setProxyCredentials(<user>,<password>)" and so on, its making
// and end under `name` ("ViewMediatorUI", "ViewMediatorSilent"). Page messages
// it is handed go through the base's handlers.
class RecordingViewMediator : public ViewMediatorBase {
 public:
  RecordingViewMediator(coretest::Record record, std::string name);

  void sendMessageToView(const std::string& name, const std::string& data) override;
  void processMessageFromView(const std::string& name, const std::string& data) override;
  void quitApplication() override;
  void startSignIn() override;
  // The text a test put in `localizedStrings` or `localizedUrls`; a key
  // without one reads as empty, as in a process without window, or as the
  // record's `localizedStringPrefix` (`localizedUrlPrefix`) and the key when
  // a test set one.
  std::string getLocalizedString(const std::string& key) override;
  std::string getLocalizedUrl(const std::string& key) override;
  void showWindow(const std::string& title) override;
  void hideWindow() override;
  void setProxyCredentials(const std::string& userName, const std::string& password) override;

  std::map<std::string, std::string> localizedStrings;
  std::map<std::string, std::string> localizedUrls;

 private:
  void add(const std::string& call);
  coretest::Lifetime life_;
};

// Puts a recording view mediator (recorded as "ViewMediatorUI") behind the
// recording context's `getViewMediator`, for the tests of a neighbour whose
// calls reach the page.
RecordingViewMediator& InstallRecordingViewMediator(coretest::FakeApplicationContext& context);

// The page messages in a record, in order: (name, data).
using SentMessage = std::pair<std::string, std::string>;
std::vector<SentMessage> SentMessages(const coretest::CallRecord& record);
// The names only.
std::vector<std::string> SentNames(const coretest::CallRecord& record);

}  // namespace uitest
