#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

// The installer's ingest-event wrapper, a process-wide singleton made on first
// use. Only what the core calls is declared so far; until the analytics
// subsystem is built its events report that they are not available.
class IngestWrapper {
 public:
  using EventParams = std::map<std::string, std::string>;

  IngestWrapper() = default;
  virtual ~IngestWrapper() = default;
  IngestWrapper(const IngestWrapper&) = delete;
  IngestWrapper& operator=(const IngestWrapper&) = delete;

  static IngestWrapper* getInstance();
  // Sends what is queued, shuts the sender down and clears the singleton.
  static void destroyInstance();
  // Test-only: the instance getInstance hands out until destroyInstance.
  static void setInstanceForTesting(std::unique_ptr<IngestWrapper> instance);

  // Prepares the sender for the run's environment; with `preDeliveredLayout`
  // the events' default component is "ESD".
  virtual void initialize(bool preDeliveredLayout);
  // One event; true when sent.
  virtual bool sendEvent(const std::string& tag, const std::string& subcategory,
                         const std::string& type, const std::string& subtype,
                         const std::string& value, const EventParams& params);
  // One error event; true when sent.
  virtual bool sendErrorEvent(const std::string& tag, const std::string& subcategory,
                              const std::string& subtype, int32_t errorCode,
                              const std::string& errorType, const std::string& description,
                              int32_t subErrorCode, const EventParams& params);
  virtual void setProxyCredentials(const std::string& userName, const std::string& password);
  // The quit event with the current screen, error and progress.
  virtual void sendQuitEvent();
  // "VDQ Update" for an update, else "VDQ Install".
  std::string getInstallWorkflowName() const { return isUpdate ? "VDQ Update" : "VDQ Install"; }
  // The subcategory of the workflow's current screen.
  virtual std::string getSubCategoryForScreen();
  // Add the current progress ("event.value", "vdq.minutes_left_max",
  // "event.count"), the current error ("event.error_code", "event.error_type",
  // "vdq.sub_error_code", "event.error_desc") and the current page
  // ("event.pagename", "vdq.screen_time_elapsed", "ui.sequence") to `params`.
  virtual void addProgressParams(EventParams& params);
  virtual void addErrorParams(EventParams& params);
  virtual void addPageParams(EventParams& params);

  // A desktop client is installed already: the run is an update.
  bool isUpdate = false;
  // The version of that desktop client.
  std::string currentVersion;
};
