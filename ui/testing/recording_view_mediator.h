#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/api/testing/recording_fakes.h"
#include "ui/view_mediator_base.h"

namespace uitest {

// A view mediator with the real senders that records its own operations into
// a CallRecord: "ViewMediator::sendMessageToView(<name>,<data>)" for each page
// message, "ViewMediator::startSignIn", "ViewMediator::setProxyCredentials(
// <user>,<password>)" and so on for the others, and its making and end under
// `name` ("ViewMediatorUI", "ViewMediatorSilent").
class RecordingViewMediator : public ViewMediatorBase {
 public:
  RecordingViewMediator(coretest::Record record, std::string name);

  void sendMessageToView(const std::string& name, const std::string& data) override;
  void processMessageFromView(const std::string& name, const std::string& data) override;
  void quitApplication() override;
  void startSignIn() override;
  // The text a test put in `localizedStrings` or `localizedUrls`; a key
  // without one reads as an empty text, as in a process without window.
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

// The page messages in a record, in order: (name, data).
using SentMessage = std::pair<std::string, std::string>;
std::vector<SentMessage> SentMessages(const coretest::CallRecord& record);
// The names only.
std::vector<std::string> SentNames(const coretest::CallRecord& record);

}  // namespace uitest
