#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

// The installer's hosted-event wrapper, a process-wide singleton made on first
// use. Only what the core calls is declared so far; until the analytics
// subsystem is built its events report that they are not available.
class QEVWrapper {
 public:
  QEVWrapper() = default;
  virtual ~QEVWrapper() = default;
  QEVWrapper(const QEVWrapper&) = delete;
  QEVWrapper& operator=(const QEVWrapper&) = delete;

  static QEVWrapper* getInstance();
  // Sends what is queued, shuts the sender down and clears the singleton.
  static void destroyInstance();
  // Test-only: the instance getInstance hands out until destroyInstance.
  static void setInstanceForTesting(std::unique_ptr<QEVWrapper> instance);

  // Sends the service event of that type. True when sent.
  virtual bool sendServiceEvent(const std::string& eventType);
  // The data-collection notice's consent, with `properties`: "zeq-pii-already-
  // accepted" when the user accepted it in an earlier run, else
  // "zeq-pii-notice-continue", each with its hosted consent event.
  virtual void sendConsentEvent(const std::map<std::string, std::string>& properties,
                                bool acceptedBefore);
  // The service event "zeq-proxy-mode", once per process.
  virtual void sendProxyModeEvent();
  virtual void setProxyCredentials(const std::string& userName, const std::string& password);
  // The quit event with the current screen, error and progress.
  virtual void sendQuitEvent();
  // The retry of a failed desktop-client download, with the error's name.
  virtual void sendDownloadRetryEvent(const std::string& errorName);
  // The package-install library's name for a status code; empty when it has
  // none.
  virtual std::string getStatusName(int32_t code);

  // Sent with every event as the install mode: "Fresh", "Update", "ESD",
  // "ESD-Update" or "RVK".
  std::string installMode = "Fresh";
  // Sent with every event as the version of the desktop client on the machine.
  std::string versionOnMachine;
};
