#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "api/download_statistics.h"

// The installer's hosted-event wrapper, a process-wide singleton made on first
// use: the one entry of the workflow, the page bridge, the gateway and `main`
// to the hosted-event service. It registers the installer's client descriptor
// once, adds one block of common parameters to every event, names the
// package-install library's statuses, and queues each event (the cancelled
// download's fatal error goes at once). Every event has the sub-code
// "NULL_SUB_CODE"; the operations answer true whatever the framework does (it
// logs its own failures).
//
// What it reads of the run (configuration, session, versions, the user, the
// workflow's snapshot) comes through the installed `IApplicationContext`
// (api/), read at the moment an event is built; without one those values
// are empty and the parameters that are left out when empty are left out.
//
// Threads: the main thread, the workflow thread, the install thread and the
// gateway's reader all send. The started flags are atomics; the texts other
// threads write after start-up (user GUID, country code, status document) sit
// under one lock.
class QEVWrapper {
 public:
  using EventParams = std::map<std::string, std::string>;

  // Sets the hosted-event framework up: the context's logger, environment 7,
  // the descriptor ("tvdc_client", "2.6.0.44", "tvdc"), the system texts.
  QEVWrapper();
  // Gives queued events up to a nominal 20 s, then shuts the framework down.
  virtual ~QEVWrapper();
  QEVWrapper(const QEVWrapper&) = delete;
  QEVWrapper& operator=(const QEVWrapper&) = delete;

  static QEVWrapper* getInstance();
  // Sends what is queued, shuts the sender down and clears the singleton.
  static void destroyInstance();
  // Test-only: the instance getInstance hands out until destroyInstance.
  static void setInstanceForTesting(std::unique_ptr<QEVWrapper> instance);

  // The desktop client's download and install milestones. A download's start
  // and the install's start are remembered for the process; an end or fatal
  // error without its start, and a retry after the install started, send
  // nothing.
  virtual bool sendDownloadStartEvent();
  virtual bool sendDownloadRetryEvent(const std::string& errorName);
  // `statistics` may be null: the event then carries no statistics block.
  virtual bool sendDownloadEndEvent(const DownloadStatistics* statistics);
  // "Error_SubCode" is left out when `subCode` is empty or the name of status
  // 0; a cancelled download's event is posted before the call returns.
  virtual bool sendDownloadFatalErrorEvent(const std::string& errorCode, const std::string& subCode,
                                           bool cancelled, const DownloadStatistics* statistics);
  virtual bool sendInstallStartEvent();
  // Both carry the install-result block of the status document.
  virtual bool sendInstallEndEvent();
  virtual bool sendInstallFatalErrorEvent(const std::string& errorCode);

  // EventName::kServiceEvent events, with "eventType" = `eventType`.
  virtual bool sendServiceEvent(const std::string& eventType);
  // Writes "eventType" into the caller's map, then sends its entries.
  virtual bool sendServiceEventWithParams(const std::string& eventType, EventParams& params);
  // EventName::kProxyMode, once per process.
  virtual void sendProxyModeEvent();
  // EventName::kCarouselLoadStart (true) or EventName::kCarouselLoadEnd, each once;
  // false, with nothing sent, when it was sent before.
  virtual bool sendCarouselLoadEvent(bool isStart);
  // The data-collection notice's service event (EventName::kPiiAlreadyAccepted
  // when the user accepted it in an earlier run, else
  // EventName::kPiiNoticeContinue), then the consent event, which carries the
  // same properties and the first one's "eventType".
  virtual void sendConsentEvent(const EventParams& properties, bool acceptedBefore);
  // EventName::kQuitClicked with the workflow's screen, error and progress.
  virtual bool sendQuitEvent();

  virtual int32_t setProxyCredentials(const std::string& userName, const std::string& password);
  // The package-install library's name for a status code; empty when it has
  // none.
  virtual std::string getStatusName(int32_t code);

  // The user GUID the parent passes on in its start message (the elevated
  // child's gateway); when empty, events carry the user id of the profile.
  void setUserGuid(const std::string& guid);
  // The country code; taken from the profile by the first event that finds it
  // there while this is empty.
  void setCountryCode(const std::string& code);
  std::string countryCode() const;
  // The package-install library's status document, written by the install
  // thread just before it reports the install's end or failure.
  void setQFXStatusXml(const std::string& xml);

  // Written by the core's pre-initialisation, before any event: sent with
  // every event as "TVDC_Install_Mode" ("Fresh", "Update", "ESD", "ESD-Update"
  // or "RVK") and "TVDC_Version_On_Machine".
  std::string installMode = "Fresh";
  std::string versionOnMachine;

 protected:
  // For recording wrappers in tests: nothing of the framework is set up or
  // shut down.
  struct WithoutService {};
  explicit QEVWrapper(WithoutService) {}

 private:
  bool sendEvent(const std::string& eventCode, const EventParams& params,
                 const DownloadStatistics* statistics, bool sendNow);
  void addCommonBlock(const char* handle, const std::string& eventCode);
  void addInstallResultBlock(const char* handle);
  std::string eventUserGuid();
  std::string currentCountryCode();

  bool serviceSetUp_ = false;
  const char* descriptorId_ = nullptr;  // owned by the framework while it runs
  std::string osVersion_;
  std::string osBitness_;
  std::map<int32_t, std::string> statusNames_;

  std::atomic<bool> downloadStarted_{false};
  std::atomic<bool> installStarted_{false};
  std::atomic<bool> carouselStartSent_{false};
  std::atomic<bool> carouselEndSent_{false};

  mutable std::mutex textsMutex_;
  std::string userGuid_;
  std::string countryCode_;
  std::string qfxStatusXml_;
};
