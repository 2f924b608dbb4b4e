/*
 * Keeps one process-wide copy of the deployment settings behind a mutex. The first read builds it
 * from the struct's defaults, overlaid with the JSON file whose path the helper works out; a set
 * made earlier fills the copy, and then the file isn't read. Callers get their own copy, so a
 * later set doesn't change what they already hold. The file reader touches no shared state and
 * works alone on any path.
 */
#include "signin/foundation/kvl_deployment_settings.h"

#include <json/json.h>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/executable_path.h"
#include "platform/test_hooks.h"
#include "signin/foundation/signin_file_utils.h"

namespace talvo::kvl::internal {
namespace {

// Held through the first file read as well, so threads that ask at the same time wait for one load
// instead of each making their own.
std::mutex g_lock;
// Empty until the first get or set; it is this emptiness, not the content, that triggers the load.
std::optional<KvlDeploymentSettings> g_settings;

constexpr char kFileVariable[] = "VANDRY_KVL_DEPLOYMENT_FILE";
constexpr char kFileName[] = "kvl_deployment.json";

// Gives an empty path when the resources folder is unknown; ReadKvlDeploymentSettings answers that
// with false and the defaults stand.
std::string DeploymentFilePath() {
  if (const char* named = platform::TestHookVariable(kFileVariable))
    return named;
  const std::string folder = platform::BundleResourcesFolder();
  return folder.empty() ? folder : folder + "/" + kFileName;
}

}  // namespace

bool ReadKvlDeploymentSettings(const std::string& path, KvlDeploymentSettings& settings) {
  std::string text;
  if (path.empty() || !ReadFileToString(path, text))
    return false;
  Json::Value root;
  std::string errors;
  const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  // The object test has to precede the lookups below, because JsonCpp treats indexing an array or
  // a text by name as an error.
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) || !root.isObject())
    return false;
  // Works on a copy so that a bad member met late can't leave the caller half updated: with
  // {"defaultScope": "a", "redirectUri": 5} the scope reaches only the copy before the number
  // makes the call fail.
  KvlDeploymentSettings read = settings;
  // The pointers lead into `read`, so it must stay in place until the loop is done. A new setting
  // needs a row here to be read from the file.
  const std::pair<const char*, std::string*> fields[] = {
      {"defaultClientId", &read.defaultClientId},
      {"defaultClientSecret", &read.defaultClientSecret},
      {"ingestApiKey", &read.ingestApiKey},
      {"defaultScope", &read.defaultScope},
      {"redirectUri", &read.redirectUri},
      {"workflowServiceHostDevelopment", &read.workflowServiceHostDevelopment},
      {"workflowServiceHostStage", &read.workflowServiceHostStage},
      {"workflowServiceHostProduction", &read.workflowServiceHostProduction},
      {"qisHostStage", &read.qisHostStage},
      {"qisHostProduction", &read.qisHostProduction},
      {"ingestUrlStage", &read.ingestUrlStage},
      {"ingestUrlProduction", &read.ingestUrlProduction},
      {"logUploadHostStage", &read.logUploadHostStage},
      {"logUploadHostProduction", &read.logUploadHostProduction},
      {"installerClientIdStage", &read.installerClientIdStage},
      {"installerClientSecretStage", &read.installerClientSecretStage},
      {"installerWebClientIdStage", &read.installerWebClientIdStage},
      {"installerWebClientSecretStage", &read.installerWebClientSecretStage},
      {"installerClientIdTest", &read.installerClientIdTest},
      {"installerClientSecretTest", &read.installerClientSecretTest},
      {"installerWebClientIdTest", &read.installerWebClientIdTest},
      {"installerWebClientSecretTest", &read.installerWebClientSecretTest},
      {"installerClientIdProduction", &read.installerClientIdProduction},
      {"installerClientSecretProduction", &read.installerClientSecretProduction},
      {"installerWebClientIdProduction", &read.installerWebClientIdProduction},
      {"installerWebClientSecretProduction", &read.installerWebClientSecretProduction},
      {"delegatedHostStage", &read.delegatedHostStage},
      {"delegatedHostProduction", &read.delegatedHostProduction},
      {"downloadNetworkHostStage", &read.downloadNetworkHostStage},
      {"downloadNetworkHostProduction", &read.downloadNetworkHostProduction},
  };
  for (const auto& [name, field] : fields) {
    const Json::Value& member = root[name];
    // An absent member and an explicit null both keep the incoming value, whereas an empty text is
    // a string and replaces it.
    if (member.isNull())
      continue;
    if (!member.isString())
      return false;
    *field = member.asString();
  }
  settings = std::move(read);
  return true;
}

KvlDeploymentSettings GetKvlDeploymentSettings() {
  std::lock_guard lock(g_lock);
  if (!g_settings) {
    KvlDeploymentSettings settings;
    // The result is not needed: on failure `settings` still holds the defaults, and these are then
    // cached, so the file is not tried again by later calls.
    ReadKvlDeploymentSettings(DeploymentFilePath(), settings);
    g_settings = std::move(settings);
  }
  return *g_settings;
}

// Replaces the settings as a whole, with no overlay on what was in force before.
void SetKvlDeploymentSettings(KvlDeploymentSettings settings) {
  std::lock_guard lock(g_lock);
  g_settings = std::move(settings);
}

}  // namespace talvo::kvl::internal
