#pragma once

#include <string>

namespace AnalyticsFramework {

// Where the two event services run: deployment values, each a host name, optionally with
// ":port". Each comes from the value set here (the installer sets them from its bundle's
// configuration), else, in a build with test hooks only, from its environment variable, else
// from the built-in default.
struct HostedEventHosts {
  std::string development;  // VANDRY_QEV_DEVELOPMENT_HOST
  std::string qa;           // VANDRY_QEV_QA_HOST
  std::string stage;        // VANDRY_QEV_STAGE_HOST
  std::string acceptance;   // VANDRY_QEV_ACCEPTANCE_HOST
};

struct IngestHosts {
  std::string stage;       // VANDRY_INGEST_STAGE_HOST
  std::string production;  // VANDRY_INGEST_PRODUCTION_HOST
};

class ServiceHosts {
 public:
  static HostedEventHosts HostedEvents();
  static IngestHosts Ingest();
  // Empty fields fall back to the test variables and the defaults; a managers' `init` reads
  // the hosts, so set them before.
  static void SetHostedEvents(const HostedEventHosts& hosts);
  static void SetIngest(const IngestHosts& hosts);
};

}  // namespace AnalyticsFramework
