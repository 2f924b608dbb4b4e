// The scenario a windowed run meets, as the run's sign-in would meet it: the
// test bundle's intercept origin, its clients and the services' sign-in page,
// without the program (its windowed runs use the same scenario).

#include <gtest/gtest.h>
#include <json/json.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "testbed/fixtures/installer_scenario.h"
#include "testbed/server/curl_fetch.h"
#include "testbed/server/maker_services_process.h"
#include "testbed/server/test_certificates.h"
#include "testbed/services/form.h"
#include "testbed/services/identity_service.h"
#include "testbed/services/signin_page_driver.h"
#include "testbed/support/build_paths.h"
#include "testbed/support/test_support.h"

namespace {

// Between <name> and </name> of an XML text.
std::string Element(const std::string& xml, const std::string& name) {
  const size_t open = xml.find("<" + name + ">");
  const size_t close = xml.find("</" + name + ">");
  if (open == std::string::npos || close == std::string::npos)
    return "";
  const size_t start = open + name.size() + 2;
  return xml.substr(start, close - start);
}

TEST(WindowedScenarioTest, TheSignInPageSendsTheBundlesClientBackToItsInterceptOriginSignedIn) {
  testsupport::TempDir root;
  const std::string deploymentFile =
      std::string(build_paths::kInstallerBundle) + "/Contents/Resources/kvl_deployment.json";
  const std::string scenario = testbed::WriteServicesScenario(
      root / "services", {.windowed = true, .deploymentFile = deploymentFile});
  testbed::MakerServices services(scenario, root / "services/errors.txt");
  ASSERT_NE(services.port(), 0) << testsupport::ReadFile(root / "services/errors.txt");
  const std::string origin = "https://127.0.0.1:" + std::to_string(services.port());
  const std::string autopilot =
      R"({"answers": {"showWelcomeScreen": {"message": "welcomeContinue"}}})";
  testbed::MakeTestBundle(
      build_paths::kInstallerBundle, root / "Downloads",
      {.services = origin, .originsAtServices = true, .autopilotJson = autopilot});
  const std::string resources = root / "Downloads/Vandry Installer.app/Contents/Resources";
  const std::string config = testsupport::ReadFile(resources + "/config.xml");
  EXPECT_EQ(Element(config, "originForFileSystem"), origin);
  const std::string intercept = Element(config, "interceptOrigin");
  ASSERT_EQ(intercept, origin);
  EXPECT_EQ(testsupport::ReadFile(resources + "/resources/autopilot.json"), autopilot);

  // The installer's client of the bundle, with the secret it ships.
  const Json::Value deployment =
      testbed::ParseJson(testsupport::ReadFile(resources + "/kvl_deployment.json"));
  const std::string client = deployment["installerClientIdProduction"].asString();
  const std::string secret = deployment["installerClientSecretProduction"].asString();
  ASSERT_FALSE(client.empty());
  // The identity service lives apart from the intercept origin, so its page
  // is an ordinary page of the sign-in, never an address of the origin.
  const std::string identity = deployment["qisHostProduction"].asString();
  EXPECT_EQ(identity, "https://localhost:" + std::to_string(services.port()));
  const testbed::SignInPageResult signedIn = testbed::DriveSignInPage(
      identity + testbed::kQisAuthorizePath + "?client_id=" + testbed::FormEncode(client) +
      "&response_type=device&device_id=d1&redirect_uri=" + testbed::FormEncode(intercept + "/"));
  EXPECT_EQ(signedIn.status, 302) << signedIn.failure;
  EXPECT_EQ(signedIn.location.rfind(intercept + "/", 0), 0u) << signedIn.location;
  ASSERT_FALSE(signedIn.device_token.empty()) << signedIn.location;

  const testbed::FetchResult token = testbed::Fetch(
      identity + testbed::kQisTokenPath,
      {.method = "POST",
       .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
       .body = "grant_type=device&device_id=d1&device_token=" +
               testbed::FormEncode(signedIn.device_token) + "&client_id=" +
               testbed::FormEncode(client) + "&client_secret=" + testbed::FormEncode(secret),
       .ca_file = testbed::CaFile()});
  EXPECT_EQ(token.status, 200) << token.body;
  const Json::Value granted = testbed::ParseJson(token.body);
  EXPECT_EQ(granted["userId"].asString(), testbed::kScenarioUser) << token.body;
  EXPECT_FALSE(granted["access_token"].asString().empty()) << token.body;

  // The page at the intercept origin, and the services the windowed run asks
  // before its main page.
  for (const char* path : {"/", "/core/v5/products/all", "/talvo-zhq-external/core/v3/features"}) {
    const testbed::FetchResult answer =
        testbed::Fetch(origin + path, {.ca_file = testbed::CaFile()});
    EXPECT_EQ(answer.status, 200) << path << ": " << answer.body;
  }
}

}  // namespace
