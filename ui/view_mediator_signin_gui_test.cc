// The sign-in views as real web views in windows on a private display, against
// sign-in pages a test server serves over https and an intercept origin that
// is another's (on a port that is not 443), with the user profile's fake
// answering the sign-in page's address. The window operations are recorded.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "analytics_wrappers/ingest_wrapper.h"
#include "analytics_wrappers/qev_wrapper.h"
#include "analytics_wrappers/testing/recording_analytics.h"
#include "api/records/workflow_states.h"
#include "api/testing/fake_application_context.h"
#include "nelvoutils/url_utils.h"
#include "platform/net/tls_settings.h"
#include "platform/timing.h"
#include "platform/unique_fd.h"
#include "platform/web_view/testing/gui_test_environment.h"
#include "platform/web_view/window.h"
#include "testbed/server/test_certificates.h"
#include "testbed/server/test_server.h"
#include "testbed/support/log_capture.h"
#include "testbed/support/net_test_support.h"
#include "ui/testing/recording_window.h"
#include "ui/view_mediator_ui.h"

namespace {

using Strings = std::vector<std::string>;
using testsupport::GuiTestEnvironment;

std::string Encoded(std::string text) {
  EXPECT_TRUE(StringUtils::URLEncode(text));
  return text;
}

testbed::Reply Html(const std::string& body) {
  return {.body = testbed::Body::Text("<html><body>" + body + "</body></html>"),
          .content_type = "text/html"};
}

// A page that goes on to `next` once it has loaded.
testbed::Reply GoesOn(const std::string& next) {
  return Html("<script>window.onload = function() { setTimeout(function() { location.href = '" +
              next + "'; }, 100); };</script>");
}

class SignInViewsGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(environment_.ready()) << "no display";
    testsupport::ClearProxyEnvironment();
    platform::net::TlsSettings::SetExtraCaFile(testbed::CaFile());
    coretest::InstallRecordingAnalytics(record_);
    // The intercept origin answers its addresses with a page.
    server_.AddRoute("/", Html("signed in"));
    server_.AddRoute("/type3", Html("type 3"));
    server_.Start();
    pages_.Start();
    origin_ = server_.url("");
    if (!origin_.empty() && origin_.back() == '/')
      origin_.pop_back();
    main_ = std::make_unique<platform::web::Window>(800, 600, "main");
    main_->show();
    type3_ = std::make_unique<platform::web::Window>(500, 600, "type3");
    auto window = std::make_unique<uitest::RecordingWindow>(record_);
    window->type3Parent = type3_.get();
    context_.viewMediatorUIMac = std::move(window);
    context_.config.setValue("interceptOrigin", origin_);
    auto mediator = std::make_unique<ViewMediatorUI>(0, nullptr);
    mediator_ = mediator.get();
    context_.viewMediator = std::move(mediator);
    mediator_->createWebViews(main_.get(), "");
    record_->clearCalls();
  }
  void TearDown() override {
    context_.viewMediator.reset();
    type3_.reset();
    main_.reset();
    platform::net::TlsSettings::SetExtraCaFile("");
    QEVWrapper::destroyInstance();
    IngestWrapper::destroyInstance();
  }

  IWorkflowManager& Workflow() { return *context_.workflowManager; }
  Strings Calls(const std::string& prefix) { return record_->callsStartingWith(prefix); }
  bool StateBecomes(WorkflowStateId state) {
    return GuiTestEnvironment::RunUntil([&] { return Workflow().getCurrentState() == state; });
  }
  // What the views did, for a failure's message: the recorded calls, then
  // the lines logged while a test's capture was on.
  std::string Trace() {
    std::string trace = testing::PrintToString(record_->calls());
    for (const std::string& line : testsupport::LogCapture::messages())
      trace += "\n" + line;
    return trace;
  }

  GuiTestEnvironment environment_;
  coretest::Record record_ = std::make_shared<coretest::CallRecord>();
  coretest::FakeApplicationContext context_{record_};
  testbed::TestServer server_{{.tls = true}};  // the intercept origin
  testbed::TestServer pages_{{.tls = true}};   // the identity service's pages
  std::string origin_;
  std::unique_ptr<platform::web::Window> main_;
  std::unique_ptr<platform::web::Window> type3_;
  ViewMediatorUI* mediator_ = nullptr;
};

TEST_F(SignInViewsGuiTest, TheSignInPageShowsAndItsDeviceTokenCompletesTheSignIn) {
  testsupport::LogCapture log;
  pages_.AddRoute("/pelk.html", GoesOn("/pelk-done"));
  pages_.AddRedirect("/pelk-done", origin_ + "/?device_token=tok-gui-1&state=s");
  record_->pelkUrl = pages_.url("/pelk.html");
  mediator_->startSignIn();
  ASSERT_TRUE(StateBecomes(SIGNIN_COMPLETE)) << Trace();
  EXPECT_EQ(context_.userProfile->deviceToken, "tok-gui-1");
  EXPECT_EQ(Workflow().getCurrentScreen(), SPINNER_AFTER_PELK_SCREEN);
  // The sign-in page was shown before the result took the main view back.
  const Strings window = Calls("Window::show");
  const auto qis = std::find(window.begin(), window.end(), "Window::showQisView");
  ASSERT_NE(qis, window.end()) << testing::PrintToString(record_->calls());
  EXPECT_EQ(window.back(), "Window::showMainView");
  EXPECT_FALSE(Calls("IngestWrapper::sendEvent(zeq-pelk-load-end").empty());
  for (const auto& line : testsupport::LogCapture::messages())
    EXPECT_EQ(line.find("tok-gui-1"), std::string::npos) << line;
}

TEST_F(SignInViewsGuiTest, TheType3WindowShowsItsPageAndTakesItsDeviceToken) {
  pages_.AddRoute("/type3.html", GoesOn(origin_ + "/?device_token=tok-gui-3&x=1"));
  pages_.AddRedirect("/pelk-type3",
                     origin_ + "/type3?redirect_uri=" + Encoded(pages_.url("/type3.html")));
  record_->pelkUrl = pages_.url("/pelk-type3");
  mediator_->startSignIn();
  ASSERT_TRUE(StateBecomes(SIGNIN_COMPLETE));
  EXPECT_EQ(context_.userProfile->deviceToken, "tok-gui-3");
  EXPECT_EQ(Workflow().getCurrentScreen(), SPINNER_AFTER_PELK_TYPE3);
  EXPECT_EQ(Calls("Window::"),
            (Strings{"Window::showMainView", "Window::showMainView",
                     "Window::setQisType3WindowTitle()", "Window::showQisType3Window",
                     "Window::hideQisType3Window", "Window::showMainView"}));
  EXPECT_EQ(mediator_->currentView(), 0);
}

TEST_F(SignInViewsGuiTest, A401InTheType3WindowIsThePagesBusiness) {
  pages_.AddRoute("/type3-401.html", {.status = 401,
                                      .body = testbed::Body::Text("<p>who are you</p>"),
                                      .content_type = "text/html"});
  pages_.AddRedirect("/pelk-type3",
                     origin_ + "/type3?redirect_uri=" + Encoded(pages_.url("/type3-401.html")));
  record_->pelkUrl = pages_.url("/pelk-type3");
  mediator_->startSignIn();
  ASSERT_TRUE(
      GuiTestEnvironment::RunUntil([&] { return !Calls("Window::showQisType3Window").empty(); }));
  GuiTestEnvironment::RunFor(300);
  EXPECT_TRUE(Calls("WorkflowManager::handle").empty());
  EXPECT_EQ(Workflow().getCurrentState(), SHOWING_TYPE3_SIGNIN_SCREEN);
}

// Every way the sign-in page's load can fail ends in the view's error state,
// the load-error event and the network error, once for each load: a server
// that refuses the (direct) connection, a host name no resolver can answer, a
// server that speaks no TLS, one that takes the connection and never answers
// (the view's time-out ends that load), and an error answer whose body the
// view cannot show.
TEST_F(SignInViewsGuiTest, EveryFailedLoadOfTheSignInPageTakesTheLoadErrorRoad) {
  // Bound and never listening: refused. Listening and never accepting: the
  // connection is taken and nothing ever answers.
  auto loopbackSocket = [](bool listening) {
    platform::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(socket.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    if (listening) {
      EXPECT_EQ(listen(socket.get(), 8), 0);
    }
    return std::make_pair(std::move(socket), static_cast<int>(ntohs(address.sin_port)));
  };
  auto [refusing, refusedPort] = loopbackSocket(false);
  auto [silent, silentPort] = loopbackSocket(true);
  testbed::TestServer plain;  // no TLS
  plain.Start();
  pages_.AddRoute("/down.json", {.status = 500,
                                 .body = testbed::Body::Text("{\"error\": \"down\"}"),
                                 .content_type = "application/json"});
  // A label over 63 bytes is no DNS name: the resolver fails it without a
  // query leaving the machine.
  const std::string unresolvable = "https://" + std::string(64, 'a') + ".test/pelk.html";
  struct Case {
    std::string url;
    int code;
  };
  const Case cases[] = {
      {"https://127.0.0.1:" + std::to_string(refusedPort) + "/pelk.html", -1004},
      {unresolvable, -1003},
      {"https://127.0.0.1:" + std::to_string(plain.port()) + "/pelk.html", -1200},
      {pages_.url("/down.json"), 500},
      {"https://127.0.0.1:" + std::to_string(silentPort) + "/pelk.html", -1001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The view's time-out (half a minute) in three seconds, once the view's
    // web process is up: then only the silent server's load waits for it.
    if (c.code == -1001)
      platform::Timing::SetScaleForTesting(0.1);
    record_->clearCalls();
    record_->pelkUrl = c.url;
    mediator_->startSignIn();
    ASSERT_TRUE(GuiTestEnvironment::RunUntil(
        [&] { return !Calls("WorkflowManager::handleNetworkError").empty(); }));
    // Whatever else the engine says of the load is not a second failure.
    GuiTestEnvironment::RunFor(500);
    EXPECT_EQ(Calls("WorkflowManager::handleNetworkError"),
              Strings{"WorkflowManager::handleNetworkError(qisHtmlLoadError)"});
    EXPECT_EQ(Calls("IngestWrapper::sendErrorEvent"),
              Strings{"IngestWrapper::sendErrorEvent(,PELK,signin,704,kep,qisHtmlLoadError," +
                      std::to_string(c.code) + "){event.value=" + c.url + "}"});
    EXPECT_TRUE(Calls("WorkflowManager::handleError").empty());
    EXPECT_TRUE(Calls("Window::showQisView").empty());
  }
  platform::Timing::SetScaleForTesting(1);
}

// Without the test authority the origin's certificate is untrusted: the
// redirect to it fails, is still read as the type-3 request, and the type-3
// page fails as insecure, which sends the next attempt to the browser.
TEST_F(SignInViewsGuiTest, AnUntrustedType3PageSendsTheNextAttemptToTheBrowser) {
  platform::net::TlsSettings::SetExtraCaFile("");
  testbed::TestServer plain;
  plain.AddRedirect("/pelk-type3",
                    origin_ + "/type3?redirect_uri=" + Encoded(pages_.url("/type3.html")));
  plain.Start();
  pages_.AddRoute("/type3.html", Html("type 3"));
  record_->pelkUrl = plain.url("/pelk-type3");
  mediator_->startSignIn();
  ASSERT_TRUE(StateBecomes(START_SIGNIN_WORKFLOW));
  EXPECT_EQ(Calls("WorkflowManager::showErrorAlert"),
            Strings{"WorkflowManager::showErrorAlert(vdq.error.qis.insecureUrl,1,704,"
                    "https://127.0.0.1,,,0,,0,)"});
  EXPECT_EQ(Workflow().sharedState().errorDetail, "-1202");
  EXPECT_TRUE(mediator_->showSSOInfo.load());
  EXPECT_TRUE(Calls("Window::showQisType3Window").empty());
}

}  // namespace
