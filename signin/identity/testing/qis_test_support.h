#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/net/tls_settings.h"
#include "platform/timing.h"
#include "signin/foundation/json_text.h"
#include "signin/foundation/kvl_deployment_settings.h"
#include "signin/foundation/kvl_ingest_manager.h"
#include "signin/foundation/kvl_lib_context.h"
#include "signin/foundation/testing/signin_recording_log_target.h"
#include "signin/foundation/url_encoding.h"
#include "signin/identity/qis_connector.h"
#include "testbed/server/test_certificates.h"
#include "testbed/server/test_server.h"
#include "testbed/services/identity_service.h"
#include "testbed/services/signin_workflow_service.h"
#include "testbed/support/net_test_support.h"

namespace talvo::kvl::internal::testing {

inline constexpr char kScope[] = "openid,profile";
inline constexpr char kDeviceId[] = "device-1";

inline std::string Encoded(const std::string& text) {
  std::string out;
  UrlEncode(text.c_str(), out);
  return out;
}

// A configured library talking to the identity and workflow doubles on one TLS
// test server: the installer's client, locale "de_DE", the server's origin as
// the services' host and the sign-in redirect address, time scaled down, the
// library's log and analytics recorded.
class QisConnectorFixture : public ::testing::Test {
 public:
  void SetUp() override {
    testsupport::ClearProxyEnvironment();
    platform::net::TlsSettings::SetExtraCaFile(testbed::CaFile());
    // A quarter: back-offs stay short, while a request's limits (15 s of
    // silence, 30 s in all) stay far above a TLS exchange on a loaded machine.
    platform::Timing::SetScaleForTesting(0.25);
    identity_ = testbed::AddIdentityService(server_);
    workflow_ = testbed::AddSignInWorkflowService(server_, identity_);
    server_.Start();
    KvlDeploymentSettings settings;
    settings.qisHostProduction = Origin();
    settings.workflowServiceHostProduction = Origin();
    SetKvlDeploymentSettings(settings);
    KvlLibContext* context = KvlLibContext::GetInstance();
    context->SetAppConfig(KvlAppConfig::Init(testbed::kInstallerClient.id,
                                             testbed::kInstallerClient.secret, kScope, "TestApp",
                                             "1.0", "", "test", kKvlLibraryVersion, "MAC", "12.6.1",
                                             kKvlEnvironmentProduction, nullptr, Origin()));
    context->SetRuntimeConfig(
        std::make_unique<KvlAppRuntimeConfig>(KvlAppRuntimeConfig{"de_DE", "App", "1.0"}));
    KvlIngestManager::RunWithoutSenderForTesting();
  }
  void TearDown() override { platform::Timing::SetScaleForTesting(1); }

  // The server's origin, "https://127.0.0.1:PORT".
  std::string Origin() const {
    std::string url = server_.url("/");
    url.pop_back();
    return url;
  }

  std::unique_ptr<QISConnector> Connector(
      const std::string& scope = kScope,
      const testbed::IdentityClient& client = testbed::kInstallerClient) const {
    return std::make_unique<QISConnector>(
        std::make_unique<IdentityMgtSystemConfig>(client.id, client.secret, scope, Origin()));
  }

  std::string DeviceToken() const {
    return identity_->IssueDeviceToken(testbed::DefaultIdentityUser().userId,
                                       testbed::kInstallerClient.id, kDeviceId);
  }

  size_t TokenRequests() const { return server_.RequestsTo(testbed::kQisTokenPath).size(); }

  // The "data" of every queued event.
  static std::vector<Json::Value> Events() {
    const std::string body =
        KvlIngestManager::GetEventRequestBody(KvlIngestManager::QueuedEventsForTesting());
    Json::Value root;
    EXPECT_TRUE(ParseJsonText(body, root));
    std::vector<Json::Value> data;
    for (const Json::Value& event : root["events"])
      data.push_back(event["data"]);
    return data;
  }

  std::vector<LogRecording::Record> Lines(const std::string& component) const {
    std::vector<LogRecording::Record> lines;
    for (const auto& record : log_->Records())
      if (record.subComponent == component)
        lines.push_back(record);
    return lines;
  }

  ScopedLogRecording log_;
  testbed::TestServer server_{{.tls = true}};
  std::shared_ptr<testbed::IdentityService> identity_;
  std::shared_ptr<testbed::SignInWorkflowService> workflow_;
};

}  // namespace talvo::kvl::internal::testing
