/*
 * Decides which hosts and which ingest key the analytics code uses. A host comes from the first
 * source that has one: a value set in the process, a test hook variable, then the built-in name.
 * The key follows the same order but ends with the deployment file in the bundle's resources. One
 * mutex guards the set values and the cached key, and callers receive copies.
 */
#include "analytics/service_hosts.h"

#include <json/json.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

#include "platform/executable_path.h"
#include "platform/test_hooks.h"

namespace AnalyticsFramework {
namespace {

std::mutex& HostsMutex() {
  static std::mutex mutex;
  return mutex;
}

// Returns the stored hosts for reading or assigning; the reference may be used only while
// HostsMutex is held.
HostedEventHosts& SetHostedEventHosts() {
  static HostedEventHosts hosts;
  return hosts;
}

IngestHosts& SetIngestHosts() {
  static IngestHosts hosts;
  return hosts;
}

std::string& SetApiKey() {
  static std::string key;
  return key;
}

std::string DeploymentFilePath() {
  const std::string folder = platform::BundleResourcesFolder();
  return folder.empty() ? folder : folder + "/analytics_deployment.json";
}

// Only null moves on to the fallback, so a hook variable that yields empty text still wins over
// the built-in name.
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
  // Replaces all four hosts at once. A member left empty goes back to its hook variable or
  // built-in name.
  SetHostedEventHosts() = hosts;
}

void ServiceHosts::SetIngest(const IngestHosts& hosts) {
  std::lock_guard lock(HostsMutex());
  SetIngestHosts() = hosts;
}

std::string ServiceHosts::IngestApiKey() {
  std::lock_guard lock(HostsMutex());
  if (!SetApiKey().empty())
    return SetApiKey();
  if (const char* value = platform::TestHookVariable("VANDRY_INGEST_API_KEY"))
    return value;
  // The file is read at most once per process, under the lock. A failed read is cached too, as an
  // empty key, so a file that appears later goes unnoticed; a set key or the hook variable is
  // tested earlier and still takes effect.
  static std::optional<std::string> deployed;
  if (!deployed) {
    std::string key;
    ReadIngestApiKey(DeploymentFilePath(), key);
    deployed = key;
  }
  return *deployed;
}

void ServiceHosts::SetIngestApiKey(const std::string& key) {
  std::lock_guard lock(HostsMutex());
  SetApiKey() = key;
}

// `key` is written only on success and keeps its old value on each failure.
bool ServiceHosts::ReadIngestApiKey(const std::string& path, std::string& key) {
  std::ifstream file(path, std::ios::binary);
  if (path.empty() || !file)
    return false;
  std::ostringstream text;
  text << file.rdbuf();
  const std::string bytes = text.str();
  Json::Value root;
  std::string errors;
  const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  // The order matters: member access by name is valid only once the root is known to be an object.
  if (!reader->parse(bytes.data(), bytes.data() + bytes.size(), &root, &errors) ||
      !root.isObject() || !root["ingestApiKey"].isString())
    return false;
  key = root["ingestApiKey"].asString();
  return true;
}

}  // namespace AnalyticsFramework
