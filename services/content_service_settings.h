#pragma once

#include <string>

// Where the maker's content service runs and the key its requests carry, for
// the onboarding carousel and the survey: deployment values. Each host comes
// from the value set here, else, in a build with test hooks only, from its
// environment variable, else from the built-in default. The key is a secret: it
// is never a text of the source nor of a log.
class ContentServiceSettings {
 public:
  struct Hosts {
    std::string stage;       // VANDRY_CONTENT_STAGE_HOST
    std::string production;  // VANDRY_CONTENT_PRODUCTION_HOST
  };

  static Hosts GetHosts();
  // Empty fields fall back to the test variables and the defaults.
  static void SetHosts(const Hosts& hosts);
  // "https://" and the stage host for a non-production configuration, else
  // the production host (each a host name, optionally with ":port").
  static std::string BaseUrl(bool nonProduction);

  // The value set here, else, in a build with test hooks only,
  // VANDRY_CONTENT_API_KEY, else the member "contentApiKey" of
  // "content_service_deployment.json" in the bundle's resources (the
  // executable's folder + "/../Resources"), read once. Empty without any.
  static std::string ApiKey();
  // An empty key falls back as above.
  static void SetApiKey(const std::string& key);
  // The member "contentApiKey" (a text) of a JSON object file; false when
  // there is none.
  static bool ReadApiKey(const std::string& path, std::string& key);
};
