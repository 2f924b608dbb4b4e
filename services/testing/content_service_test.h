#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "analytics_wrappers/ingest_wrapper.h"
#include "analytics_wrappers/testing/recording_analytics.h"
#include "api/testing/fake_application_context.h"
#include "platform/net/tls_settings.h"
#include "services/content_service_settings.h"
#include "testbed/server/test_certificates.h"
#include "testbed/server/test_server.h"
#include "testbed/support/log_capture.h"
#include "testbed/support/net_test_support.h"
#include "ui/testing/recording_view_mediator.h"

namespace servicestest {

// A client of the content service (the onboarding carousel's or the survey's
// manager, `Client`) against the testbed's server on 127.0.0.1 over TLS, with
// the recording view mediator and ingest wrapper. The stage host is the same
// server under the name "localhost", so a test sees which host was asked.
template <class Client>
class ContentServiceTest : public ::testing::Test {
 protected:
  static constexpr char kKey[] = "content-key-canary-53";

  void SetUp() override {
    testsupport::ClearProxyEnvironment();
    platform::net::TlsSettings::SetExtraCaFile(testbed::CaFile());
    coretest::InstallRecordingAnalytics(record_);
    server_.Start();
    const std::string port = std::to_string(server_.port());
    ContentServiceSettings::SetHosts({"localhost:" + port, "127.0.0.1:" + port});
    ContentServiceSettings::SetApiKey(kKey);
    context_.config.setValue("sapCode", "vdqc");
    context_.platform = "mac";
  }
  void TearDown() override {
    manager_.reset();
    IngestWrapper::destroyInstance();
    ContentServiceSettings::SetHosts({});
    ContentServiceSettings::SetApiKey("");
  }

  Client& Manager() {
    if (!manager_)
      manager_ = std::make_unique<Client>();
    return *manager_;
  }
  std::vector<std::string> Page() const { return record_->callsStartingWith("ViewMediator::"); }
  std::vector<std::string> Events() const {
    return record_->callsStartingWith("IngestWrapper::send");
  }

  std::shared_ptr<coretest::CallRecord> record_ = std::make_shared<coretest::CallRecord>();
  coretest::FakeApplicationContext context_{record_};
  uitest::RecordingViewMediator& page_{uitest::InstallRecordingViewMediator(context_)};
  testbed::TestServer server_{{.tls = true}};
  std::unique_ptr<Client> manager_;
  testsupport::LogCapture log_;
};

}  // namespace servicestest
