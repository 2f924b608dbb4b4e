#include "analytics/service_hosts.h"

#include <mutex>

#include "platform/test_hooks.h"

namespace AnalyticsFramework {
namespace {

std::mutex& HostsMutex() {
  static std::mutex mutex;
  return mutex;
}

HostedEventHosts& SetHostedEventHosts() {
  static HostedEventHosts hosts;
  return hosts;
}

IngestHosts& SetIngestHosts() {
  static IngestHosts hosts;
  return hosts;
}

std::string Pick(const std::string& set, const char* variable, const char* fallback) {
  if (!set.empty())
    return set;
  const char* value = platform::TestHookVariable(variable);
  return value != nullptr ? value : fallback;
}

}  // namespace

HostedEventHosts ServiceHosts::HostedEvents() {
  std::lock_guard lock(HostsMutex());
  const HostedEventHosts& set = SetHostedEventHosts();
  return {
      Pick(set.development, "VANDRY_QEV_DEVELOPMENT_HOST", "hsmessaging-dev.talvo.example"),
      Pick(set.qa, "VANDRY_QEV_QA_HOST", "hsmessaging-qa.talvo.example"),
      Pick(set.stage, "VANDRY_QEV_STAGE_HOST", "hsmessaging-stage.talvo.example"),
      Pick(set.acceptance, "VANDRY_QEV_ACCEPTANCE_HOST", "hsmessaging.talvo.example"),
  };
}

IngestHosts ServiceHosts::Ingest() {
  std::lock_guard lock(HostsMutex());
  const IngestHosts& set = SetIngestHosts();
  return {
      Pick(set.stage, "VANDRY_INGEST_STAGE_HOST", "ingest-stage.talvo.example"),
      Pick(set.production, "VANDRY_INGEST_PRODUCTION_HOST", "ingest.talvo.example"),
  };
}

void ServiceHosts::SetHostedEvents(const HostedEventHosts& hosts) {
  std::lock_guard lock(HostsMutex());
  SetHostedEventHosts() = hosts;
}

void ServiceHosts::SetIngest(const IngestHosts& hosts) {
  std::lock_guard lock(HostsMutex());
  SetIngestHosts() = hosts;
}

}  // namespace AnalyticsFramework
