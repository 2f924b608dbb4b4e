/*
 * Stands in for both process-wide analytics wrappers and turns the calls made on them into lines
 * of text in one shared call record. The small functions at the top give booleans, property maps
 * and download statistics one fixed text form, so that a test can compare whole lines. Both fakes
 * write into the same record, which keeps their lines in the order the calls came. Sending methods
 * that return a bool answer true, so callers take the path of a sent event.
 */
#include "analytics_wrappers/testing/recording_analytics.h"

#include <map>
#include <string>

#include "analytics_wrappers/ingest_wrapper.h"
#include "analytics_wrappers/qev_wrapper.h"
#include "api/testing/recording_fakes.h"

namespace coretest {
namespace {

std::string Flag(bool value) {
  return value ? "1" : "0";
}

// "{key=value;...}" in key order, or nothing for no properties.
std::string Properties(const std::map<std::string, std::string>& properties) {
  // An event without properties leaves the bare call in the record, with no "{}" after it.
  if (properties.empty())
    return "";
  std::string text = "{";
  // A size of 1 means that only the brace is there, so the first pair gets no separator: a=1 and
  // b=2 become "{a=1;b=2}".
  for (const auto& [key, value] : properties)
    text += (text.size() > 1 ? ";" : "") + key + "=" + value;
  return text + "}";
}

// "[percent,rate,click time,detail]", or nothing without statistics.
std::string Statistics(const DownloadStatistics* statistics) {
  if (statistics == nullptr)
    return "";
  // The cast to int cuts off any fraction of the percentage instead of rounding it.
  return "[" + std::to_string(static_cast<int>(statistics->completedBeforeCancel)) + "," +
         std::to_string(statistics->downloadRate) + "," +
         std::to_string(statistics->buttonClickTime) + "," + statistics->subErrorDetail + "]";
}

// Each override formats its arguments in the order of its signature, except sendConsentEvent,
// which puts the flag first because properties follow the call.
class FakeQEVWrapper : public QEVWrapper {
 public:
  explicit FakeQEVWrapper(Record r)
      : QEVWrapper(WithoutService{}), life_(std::move(r), "QEVWrapper") {}
  bool sendServiceEvent(const std::string& eventType) override {
    life_.record().add("QEVWrapper::sendServiceEvent(" + eventType + ")");
    return true;
  }
  bool sendServiceEventWithParams(const std::string& eventType, EventParams& params) override {
    // Written into the caller's own map before the line is made, so the type shows among the
    // properties and stays there after the return. Type "start" with a=1 records
    // "(start){a=1;eventType=start}" after the method's name.
    params["eventType"] = eventType;
    life_.record().add("QEVWrapper::sendServiceEventWithParams(" + eventType + ")" +
                       Properties(params));
    return true;
  }
  bool sendCarouselLoadEvent(bool isStart) override {
    life_.record().add("QEVWrapper::sendCarouselLoadEvent(" + Flag(isStart) + ")");
    return true;
  }
  void sendProxyModeEvent() override { life_.record().add("QEVWrapper::sendProxyModeEvent"); }
  void sendConsentEvent(const std::map<std::string, std::string>& properties,
                        bool acceptedBefore) override {
    life_.record().add("QEVWrapper::sendConsentEvent(" + Flag(acceptedBefore) + ")" +
                       Properties(properties));
  }
  int32_t setProxyCredentials(const std::string& user, const std::string& password) override {
    life_.record().add("QEVWrapper::setProxyCredentials(" + user + "," + password + ")");
    return 0;
  }
  bool sendQuitEvent() override {
    life_.record().add("QEVWrapper::sendQuitEvent");
    return true;
  }
  bool sendDownloadStartEvent() override {
    life_.record().add("QEVWrapper::sendDownloadStartEvent");
    return true;
  }
  bool sendDownloadEndEvent(const DownloadStatistics* statistics) override {
    // Null statistics add nothing, not even brackets, so a test can tell them from statistics that
    // are all zero.
    life_.record().add("QEVWrapper::sendDownloadEndEvent" + Statistics(statistics));
    return true;
  }
  bool sendDownloadFatalErrorEvent(const std::string& code, const std::string& subCode,
                                   bool cancelled, const DownloadStatistics* statistics) override {
    // Code "12", subcode "7", cancelled and null statistics end the line with "(12,7,1)".
    life_.record().add("QEVWrapper::sendDownloadFatalErrorEvent(" + code + "," + subCode + "," +
                       Flag(cancelled) + ")" + Statistics(statistics));
    return true;
  }
  bool sendInstallStartEvent() override {
    life_.record().add("QEVWrapper::sendInstallStartEvent");
    return true;
  }
  bool sendInstallEndEvent() override {
    life_.record().add("QEVWrapper::sendInstallEndEvent");
    return true;
  }
  bool sendInstallFatalErrorEvent(const std::string& code) override {
    life_.record().add("QEVWrapper::sendInstallFatalErrorEvent(" + code + ")");
    return true;
  }
  bool sendDownloadRetryEvent(const std::string& name) override {
    life_.record().add("QEVWrapper::sendDownloadRetryEvent(" + name + ")");
    return true;
  }
  std::string getStatusName(int32_t code) override {
    // One code has a name here and every other code answers an empty text; the lookup itself
    // leaves no line in the record.
    return code == 206 ? "QFX_STATUS_DOWNLOAD_NETWORK_UNAVAILABLE" : "";
  }

 private:
  Lifetime life_;
};

// The methods that add progress, error and page parameters record nothing themselves. Their marks
// reach the record when the same map is passed on to sendEvent or sendErrorEvent.
class FakeIngestWrapper : public IngestWrapper {
 public:
  explicit FakeIngestWrapper(Record r) : life_(std::move(r), "IngestWrapper") {}
  void setProxyCredentials(const std::string& user, const std::string& password) override {
    life_.record().add("IngestWrapper::setProxyCredentials(" + user + "," + password + ")");
  }
  void sendQuitEvent() override { life_.record().add("IngestWrapper::sendQuitEvent"); }
  // Names the screen's subcategory rather than working it out, so an event
  // shows that it carries it.
  std::string getSubCategoryForScreen() override { return kScreenSubcategory; }
  // Each set marks the properties with its name; the error set also carries
  // the record's current error code, as the real one reads it.
  void addProgressParams(EventParams& params) override { params["<progress>"] = "1"; }
  void addErrorParams(EventParams& params) override {
    params["<error>"] = "1";
    // Read afresh on each call, so a test can change the code between two events. While it is
    // empty, the key is not added.
    if (!life_.record().errorCodeProperty.empty())
      params["event.error_code"] = life_.record().errorCodeProperty;
  }
  void addPageParams(EventParams& params) override { params["<page>"] = "1"; }
  // Records the status document and marks the properties.
  // Records the status document; marks the properties and names the summary.
  bool addQFXStatusData(const std::string& statusXml, EventParams& params,
                        std::string& summary) override {
    life_.record().add("IngestWrapper::addQFXStatusData(" + statusXml + ")");
    // Not part of the line just recorded; the mark appears once these parameters go out with an
    // event.
    params["<qfx status>"] = "1";
    summary = "<status summary>";
    return true;
  }
  void initialize(bool preDeliveredLayout) override {
    life_.record().add("IngestWrapper::initialize(" + Flag(preDeliveredLayout) + ")");
  }
  bool sendEvent(const std::string& tag, const std::string& subcategory, const std::string& type,
                 const std::string& subtype, const std::string& value,
                 const EventParams& params) override {
    // Empty arguments keep their commas, so positions stay fixed: "t", "s", "a", an empty subtype
    // and "v" give "(t,s,a,,v)".
    life_.record().add("IngestWrapper::sendEvent(" + tag + "," + subcategory + "," + type + "," +
                       subtype + "," + value + ")" + Properties(params));
    return true;
  }
  bool sendErrorEvent(const std::string& tag, const std::string& subcategory,
                      const std::string& subtype, int32_t errorCode, const std::string& errorType,
                      const std::string& description, int32_t subErrorCode,
                      const EventParams& params) override {
    life_.record().add("IngestWrapper::sendErrorEvent(" + tag + "," + subcategory + "," + subtype +
                       "," + std::to_string(errorCode) + "," + errorType + "," + description + "," +
                       std::to_string(subErrorCode) + ")" + Properties(params));
    return true;
  }

 private:
  Lifetime life_;
};

}  // namespace

// The record is copied into each fake instead of moved, since both need it. Ownership of the fakes
// passes to the wrapper classes.
void InstallRecordingAnalytics(Record r) {
  QEVWrapper::setInstanceForTesting(std::make_unique<FakeQEVWrapper>(r));
  IngestWrapper::setInstanceForTesting(std::make_unique<FakeIngestWrapper>(r));
}

}  // namespace coretest
