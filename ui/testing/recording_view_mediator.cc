#include "ui/testing/recording_view_mediator.h"

#include <algorithm>
#include <iterator>
#include <memory>

namespace uitest {
namespace {

constexpr char kPrefix[] = "ViewMediator::";

// The mediator's own operations, recorded under the same prefix as the page
// messages but none of them.
constexpr const char* kOwnOperations[] = {
    "processMessageFromView", "quitApplication", "startSignIn", "getLocalizedString",
    "getLocalizedUrl",        "showWindow",      "hideWindow",  "setProxyCredentials"};

bool IsOwnOperation(const std::string& name) {
  return std::find(std::begin(kOwnOperations), std::end(kOwnOperations), name) !=
         std::end(kOwnOperations);
}

std::string Localized(const std::map<std::string, std::string>& texts, const std::string& prefix,
                      const std::string& key) {
  auto found = texts.find(key);
  if (found != texts.end())
    return found->second;
  return prefix.empty() ? "" : prefix + key;
}

}  // namespace

RecordingViewMediator::RecordingViewMediator(coretest::Record record, std::string name)
    : life_(std::move(record), std::move(name)) {}

void RecordingViewMediator::add(const std::string& call) {
  life_.record().add(kPrefix + call);
}

void RecordingViewMediator::sendMessageToView(const std::string& name, const std::string& data) {
  add(data.empty() ? name : name + "(" + data + ")");
}

void RecordingViewMediator::processMessageFromView(const std::string& name,
                                                   const std::string& data) {
  add("processMessageFromView(" + name + "," + data + ")");
  ViewMediatorBase::processMessageFromView(name, data);
}

void RecordingViewMediator::quitApplication() {
  add("quitApplication");
}

void RecordingViewMediator::startSignIn() {
  add("startSignIn");
}

std::string RecordingViewMediator::getLocalizedString(const std::string& key) {
  add("getLocalizedString(" + key + ")");
  return Localized(localizedStrings, life_.record().localizedStringPrefix, key);
}

std::string RecordingViewMediator::getLocalizedUrl(const std::string& key) {
  add("getLocalizedUrl(" + key + ")");
  return Localized(localizedUrls, life_.record().localizedUrlPrefix, key);
}

void RecordingViewMediator::showWindow(const std::string& title) {
  add("showWindow(" + title + ")");
}

void RecordingViewMediator::hideWindow() {
  add("hideWindow");
}

void RecordingViewMediator::setProxyCredentials(const std::string& user,
                                                const std::string& password) {
  add("setProxyCredentials(" + user + "," + password + ")");
}

RecordingViewMediator& InstallRecordingViewMediator(coretest::FakeApplicationContext& context) {
  auto mediator = std::make_unique<RecordingViewMediator>(context.record, "ViewMediatorUI");
  RecordingViewMediator& installed = *mediator;
  context.viewMediator = std::move(mediator);
  return installed;
}

std::vector<SentMessage> SentMessages(const coretest::CallRecord& record) {
  std::vector<SentMessage> sent;
  for (const std::string& call : record.callsStartingWith(kPrefix)) {
    // "<prefix><name>(<data>)" or "<prefix><name>": names hold no parenthesis.
    const std::string rest = call.substr(sizeof(kPrefix) - 1);
    const size_t open = rest.find('(');
    std::string name = rest.substr(0, open);
    if (IsOwnOperation(name))
      continue;
    std::string data =
        open == std::string::npos ? "" : rest.substr(open + 1, rest.size() - open - 2);
    sent.emplace_back(std::move(name), std::move(data));
  }
  return sent;
}

std::vector<std::string> SentNames(const coretest::CallRecord& record) {
  std::vector<std::string> names;
  for (const SentMessage& message : SentMessages(record))
    names.push_back(message.first);
  return names;
}

}  // namespace uitest
