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

  // The installer's ingest API key, which also names its ingest project: the value set here,
  // else, in a build with test hooks only, VANDRY_INGEST_API_KEY, else the member
  // "ingestApiKey" of "analytics_deployment.json" in the bundle's resources (the executable's
  // folder + "/../Resources"), read once. Empty without any. A secret: never logged.
  static std::string IngestApiKey();
  // An empty key falls back as above.
  static void SetIngestApiKey(const std::string& key);
  // The member "ingestApiKey" (a text) of a JSON object file; false when there is none.
  static bool ReadIngestApiKey(const std::string& path, std::string& key);
};

}  // namespace AnalyticsFramework
