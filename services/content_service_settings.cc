/*
 * Works out the service's hosts and key anew at each call, so a value set later counts from the
 * next lookup on. One process-wide record holds the set values and the key read from the
 * deployment file, and its mutex covers each lookup and each change. BaseUrl takes no lock itself
 * but copies the hosts through GetHosts. ApiKey reads the file while holding the lock, so
 * concurrent first callers read it once.
 */
#include "services/content_service_settings.h"

#include <json/json.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "platform/executable_path.h"
#include "platform/test_hooks.h"

namespace {

struct Stored {
  std::mutex mutex;
  ContentServiceSettings::Hosts hosts;
  std::string key;
  // No value means the file has not been tried; an empty text means it was tried and gave no key,
  // which is not tried again.
  std::optional<std::string> deployedKey;  // read once
};

Stored& Settings() {
  static Stored stored;
  return stored;
}

std::string Pick(const std::string& set, const char* variable, const char* fallback) {
  if (!set.empty())
    return set;
  // Only an absent variable leads to the fallback; one that is set but empty is taken as it is.
  const char* value = platform::TestHookVariable(variable);
  return value != nullptr ? value : fallback;
}

std::string DeploymentFilePath() {
  const std::string folder = platform::BundleResourcesFolder();
  return folder.empty() ? folder : folder + "/content_service_deployment.json";
}

}  // namespace

ContentServiceSettings::Hosts ContentServiceSettings::GetHosts() {
  Stored& stored = Settings();
  std::lock_guard hold(stored.mutex);
  return {Pick(stored.hosts.stage, "VANDRY_CONTENT_STAGE_HOST", "content-stage.talvo.example"),
          Pick(stored.hosts.production, "VANDRY_CONTENT_PRODUCTION_HOST", "content.talvo.example")};
}

void ContentServiceSettings::SetHosts(const Hosts& hosts) {
  Stored& stored = Settings();
  std::lock_guard hold(stored.mutex);
  stored.hosts = hosts;
}

std::string ContentServiceSettings::BaseUrl(bool nonProduction) {
  const Hosts hosts = GetHosts();
  return "https://" + (nonProduction ? hosts.stage : hosts.production);
}

std::string ContentServiceSettings::ApiKey() {
  Stored& stored = Settings();
  std::lock_guard hold(stored.mutex);
  if (!stored.key.empty())
    return stored.key;
  if (const char* value = platform::TestHookVariable("VANDRY_CONTENT_API_KEY"))
    return value;
  if (!stored.deployedKey) {
    std::string key;
    ReadApiKey(DeploymentFilePath(), key);
    stored.deployedKey = key;
  }
  return *stored.deployedKey;
}

void ContentServiceSettings::SetApiKey(const std::string& key) {
  Stored& stored = Settings();
  std::lock_guard hold(stored.mutex);
  stored.key = key;
}

bool ContentServiceSettings::ReadApiKey(const std::string& path, std::string& key) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return false;
  std::stringstream text;
  text << in.rdbuf();
  Json::CharReaderBuilder builder;
  Json::Value root;
  std::string errors;
  std::istringstream stream(text.str());
  // The object check must come before the member lookup, because JsonCpp does not allow looking up
  // a name in an array or a plain value.
  if (!Json::parseFromStream(builder, stream, &root, &errors) || !root.isObject() ||
      !root["contentApiKey"].isString()) {
    return false;
  }
  key = root["contentApiKey"].asString();
  return !key.empty();
}
