#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// The installer's ingest-event wrapper, a process-wide singleton made on first
// use: the one entry of the workflow, the page bridge, the gateway, the sign-in
// wrappers and the install thread to the ingest service. It keeps the base
// fields that describe the run, the machine, the configuration and the user,
// and sends every event as those fields merged with the event's own: a base
// field wins over an event field of its name, except "event.workflow", which
// the caller may set. Events are queued under the ingest project, whose name
// is also its API key: a deployment setting (`AnalyticsFramework::
// ServiceHosts::IngestApiKey`), never a text of the source nor of a log;
// without one no event is sent.
//
// What it reads of the run (configuration, session, versions, the user, the
// workflow's snapshot, the view mediator's sign-in flags) comes through the
// installed `IApplicationContext` (api/), read when an event is built;
// without one those values are empty and the fields left out when empty are
// left out.
//
// Threads: the main thread, the workflow thread, the install thread and the
// gateway's reader all send, while a task of `initialize` reads the processor's
// name. The base fields sit under one lock (each send merges from a copy taken
// under it); the task is joined before the wrapper goes.
class IngestWrapper {
 public:
  using EventParams = std::map<std::string, std::string>;

  IngestWrapper() = default;
  // Waits for the processor task; after `initialize`, gives queued events up
  // to a nominal 20 s and shuts the ingest framework down.
  virtual ~IngestWrapper();
  IngestWrapper(const IngestWrapper&) = delete;
  IngestWrapper& operator=(const IngestWrapper&) = delete;

  static IngestWrapper* getInstance();
  // Sends what is queued, shuts the sender down and clears the singleton.
  static void destroyInstance();
  // Test-only: the instance getInstance hands out until destroyInstance.
  static void setInstanceForTesting(std::unique_ptr<IngestWrapper> instance);

  // Prepares the sender for the run's environment (stage for a
  // non-production configuration, else production) and sets the base fields;
  // with `preDeliveredLayout` the events' component ("env.com.name") is "ESD"
  // unless the configuration's context names one. Starts reading the
  // processor's name into "source.device".
  virtual void initialize(bool preDeliveredLayout);
  // One event: "event.context_guid" = tag (when not empty), the subcategory,
  // type and subtype, "event.value" = value (when not empty), then `params`
  // where the event has no field of that name. True when queued.
  virtual bool sendEvent(const std::string& tag, const std::string& subcategory,
                         const std::string& type, const std::string& subtype,
                         const std::string& value, const EventParams& params);
  // One error event ("event.type" "error"): a non-zero `errorCode` as
  // "event.error_code", and then a non-zero `subErrorCode` as
  // "vdq.sub_error_code"; the error's type and description. True when queued.
  virtual bool sendErrorEvent(const std::string& tag, const std::string& subcategory,
                              const std::string& subtype, int32_t errorCode,
                              const std::string& errorType, const std::string& description,
                              int32_t subErrorCode, const EventParams& params);
  virtual void setProxyCredentials(const std::string& userName, const std::string& password);
  // EventName::kQuitClicked with the current screen's subcategory, error and page
  // (and progress on the progress screen).
  virtual void sendQuitEvent();
  // "VDQ Update" for an update, else "VDQ Install".
  std::string getInstallWorkflowName() const { return isUpdate ? "VDQ Update" : "VDQ Install"; }
  // The subcategory of the workflow's current screen: 0 "Boot Strap"; 1, 2
  // and 15 "Elevation+SSO"; 3 to 9 "SSO" when the user signs in in the
  // browser, else "PELK"; 10 and 11 "Survey"; 12 "PII"; 13 and 14 the install
  // workflow's name; empty for any other.
  virtual std::string getSubCategoryForScreen();
  // Add the current progress ("event.value" in milliseconds left,
  // "vdq.minutes_left_max", "event.count"), the current error
  // ("event.error_code", "event.error_type", "vdq.sub_error_code",
  // "event.error_desc") and the current page ("event.pagename",
  // "vdq.screen_time_elapsed", "ui.sequence") to `params`.
  virtual void addProgressParams(EventParams& params);
  virtual void addErrorParams(EventParams& params);
  virtual void addPageParams(EventParams& params);
  // The package-install library's status document: each
  // "//install_result/qev_params/param" becomes params["vdq." + its name] and
  // a line "vdq.<name> : <text> {{|}} " of `summary`. False when it is not XML.
  virtual bool addQFXStatusData(const std::string& statusXml, EventParams& params,
                                std::string& summary);

  // Base fields the elevated child's gateway sets from the parent's start
  // message; an empty value is ignored.
  void setUserGuid(const std::string& guid);
  void setServiceCode(const std::string& code);
  void setServiceLevel(const std::string& level);
  void setCountryCode(const std::string& code);

  // Test-only: how the processor's details are read (the host's by default).
  using CpuDetailsReader = std::function<bool(std::map<std::string, std::string>&)>;
  static void setCpuDetailsReaderForTesting(CpuDetailsReader reader);
  // Test-only: returns once the processor task has ended.
  void waitForProcessorTaskForTesting();

  // A desktop client is installed already: the run is an update.
  bool isUpdate = false;
  // The version of that desktop client.
  std::string currentVersion;
  // The workflow's own marks around the download and install milestones.
  std::atomic<bool> downloadStartSent{false};
  std::atomic<bool> installStartSent{false};

 private:
  bool createAndSendEvent(const EventParams& fields);
  void setBaseField(const std::string& name, const std::string& value);

  std::mutex baseMutex_;
  EventParams base_;
  std::thread cpuTask_;
  bool initialized_ = false;
  std::atomic<bool> noKeyLogged_{false};
};
