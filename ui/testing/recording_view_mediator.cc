#include "ui/testing/recording_view_mediator.h"

namespace uitest {
namespace {
constexpr char kSent[] = "ViewMediator::sendMessageToView(";
}  // namespace

RecordingViewMediator::RecordingViewMediator(coretest::Record record, std::string name)
    : life_(std::move(record), std::move(name)) {}

void RecordingViewMediator::add(const std::string& call) {
  life_.record().add("ViewMediator::" + call);
}

void RecordingViewMediator::sendMessageToView(const std::string& name, const std::string& data) {
  add("sendMessageToView(" + name + "," + data + ")");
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
  auto found = localizedStrings.find(key);
  return found == localizedStrings.end() ? "" : found->second;
}

std::string RecordingViewMediator::getLocalizedUrl(const std::string& key) {
  add("getLocalizedUrl(" + key + ")");
  auto found = localizedUrls.find(key);
  return found == localizedUrls.end() ? "" : found->second;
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

std::vector<SentMessage> SentMessages(const coretest::CallRecord& record) {
  std::vector<SentMessage> sent;
  for (const std::string& call : record.callsStartingWith(kSent)) {
    // "<prefix><name>,<data>)": names hold no comma.
    const std::string inner = call.substr(sizeof(kSent) - 1, call.size() - sizeof(kSent));
    const size_t comma = inner.find(',');
    sent.emplace_back(inner.substr(0, comma), inner.substr(comma + 1));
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
