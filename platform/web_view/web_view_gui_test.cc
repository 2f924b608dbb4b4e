// Window tests of the toolkit's web views: a real view in a window on a
// private display, pages served through the local scheme and by the test server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/net/tls_settings.h"
#include "platform/timing.h"
#include "platform/unique_fd.h"
#include "platform/web_view/local_resources.h"
#include "platform/web_view/testing/gui_test_environment.h"
#include "platform/web_view/web_view.h"
#include "platform/web_view/window.h"
#include "testbed/server/test_server.h"
#include "testbed/support/build_paths.h"

namespace platform::web {
namespace {

using testsupport::GuiTestEnvironment;

struct Call {
  std::string method;
  std::vector<std::string> arguments;
  bool operator==(const Call&) const = default;
};

struct Failure {
  std::string pageUrl, failingUrl;
  int code;
  bool operator==(const Failure&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const Failure& failure) {
    return out << failure.pageUrl << " " << failure.failingUrl << " " << failure.code;
  }
};

class RecordingEvents : public WebViewEvents {
 public:
  void scriptObjectCalled(const std::string& method,
                          const std::vector<std::string>& arguments) override {
    calls.push_back({method, arguments});
  }
  void frameLoaded(const std::string& url) override { loaded.push_back(url); }
  void loadFailed(const std::string& pageUrl, const std::string& failingUrl, int code) override {
    failures.push_back({pageUrl, failingUrl, code});
  }
  void errorResponse(const std::string& pageUrl, const std::string& responseUrl,
                     int status) override {
    failures.push_back({pageUrl, responseUrl, status});
  }
  void newWindowRequested(const std::string& url) override { newWindows.push_back(url); }

  bool hasLoaded(const std::string& url) const {
    return std::find(loaded.begin(), loaded.end(), url) != loaded.end();
  }

  std::vector<Call> calls;
  std::vector<std::string> loaded;
  std::vector<Failure> failures;
  std::vector<std::string> newWindows;
};

// What the view reported, for failure messages.
std::string DumpOf(const RecordingEvents& e) {
  std::string text = "calls:";
  for (const Call& c : e.calls) {
    text += " " + c.method + "(";
    for (const std::string& a : c.arguments)
      text += a + ",";
    text += ")";
  }
  text += "\nloaded:";
  for (const std::string& u : e.loaded)
    text += " " + u;
  text += "\nfailures:";
  for (const Failure& f : e.failures)
    text += " " + f.pageUrl + " " + f.failingUrl + " " + std::to_string(f.code);
  return text;
}

class WebViewGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(environment_.ready()) << "no display";
    SetLocalResourceRoot(build_paths::kWebViewTestPages);
    unsetenv("VANDRY_EXTRA_CA_FILE");
    window_ = std::make_unique<Window>(400, 300, "test");
    window_->show();
    view_ = DefaultWebViewFactory().create(window_.get(), {}, events_);
    ASSERT_TRUE(view_);
  }
  void TearDown() override {
    view_.reset();
    window_.reset();
  }

  testsupport::GuiTestEnvironment environment_;
  std::unique_ptr<Window> window_;
  RecordingEvents events_;
  std::unique_ptr<WebView> view_;
  std::string Dump() const { return DumpOf(events_); }
};

TEST_F(WebViewGuiTest, ScriptObjectCallsFramesAndLocalFiles) {
  // A frame of another origin that knows the handler's name but not the nonce.
  testbed::TestServer server;
  server.AddRoute("/frame.html",
                  {.body = testbed::Body::Text(
                       "<script>try { window.webkit.messageHandlers.vandryBridge.postMessage("
                       "{nonce: 'guess', method: 'messageFromHtml', args: ['forged', '']}); "
                       "} catch (e) {}"
                       "try { parent.JSObject.messageFromHtml('forged', 'parent'); } catch (e) {}"
                       "</script>cross-origin"),
                   .content_type = "text/html"});
  server.Start();
  std::string frameUrl = server.url("/frame.html");
  std::string page = LocalPageUrl("bridge.html") + "?frame=" + frameUrl;
  ASSERT_TRUE(view_->load(page));
  ASSERT_TRUE(GuiTestEnvironment::RunUntil([&] {
    return events_.hasLoaded(page) && events_.hasLoaded(frameUrl) && events_.calls.size() >= 6;
  })) << Dump();

  std::vector<Call> expected = {
      {"messageFromHtml", {"documentReady", ""}},
      {"logWarn", {"x"}},
      {"noSuchMethod", {"y"}},
      {"messageFromHtml", {"one"}},
      {"messageFromHtml", {}},  // a number first: no text arguments
      {"messageFromHtml", {"fetched", "{\"key\":\"value\"}\n"}},
  };
  ASSERT_EQ(events_.calls.size(), expected.size());
  // In the page's order; the last is the page's own file, fetched through the
  // scheme. The frame of another origin got nothing through.
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(events_.calls[i], expected[i]);
  EXPECT_TRUE(events_.failures.empty());

  // Missing local pages fail to load; the engine itself removes dot segments,
  // so a path climbing out of the folder asks for a missing file below it.
  events_.failures.clear();
  for (std::string path : {"missing.html", "%2e%2e/web_view.h"}) {
    std::string url = std::string("vandry://resources/") + path;
    ASSERT_TRUE(view_->load(url));
    ASSERT_TRUE(GuiTestEnvironment::RunUntil([&] { return !events_.failures.empty(); }));
    const Failure& failure = events_.failures.back();
    EXPECT_EQ(failure.code, -1) << failure;
    EXPECT_EQ(failure.pageUrl, failure.failingUrl) << failure;
    EXPECT_EQ(failure.failingUrl.rfind("vandry://resources/", 0), 0u) << failure;
    events_.failures.clear();
  }
  EXPECT_FALSE(view_->load("not a url"));
}

// The script object speaks for the bundle's own pages only: a server's page in a view gets none
// (it would write the installer's log, or send the page's messages). A view kept to the bundle's
// pages refuses a main-frame page from elsewhere, asked by the page or by the program, and its
// page stays; frames of another origin inside the page still load.
TEST_F(WebViewGuiTest, TheScriptObjectIsTheBundlesPagesAlone) {
  testbed::TestServer server;
  server.AddRoute("/remote.html",
                  {.body = testbed::Body::Text("<title>Remote</title><script>"
                                               "try { JSObject.logError('remote'); } catch (e) {}"
                                               "</script>remote"),
                   .content_type = "text/html"});
  server.AddRoute("/frame.html", {.body = testbed::Body::Text("<title>Other</title>"),
                                  .content_type = "text/html"});
  server.Start();
  const std::string remote = server.url("/remote.html");
  const std::string frame = server.url("/frame.html");
  std::vector<std::optional<std::string>> answers;
  auto keep = [&](std::optional<std::string> answer) { answers.push_back(answer); };

  ASSERT_TRUE(view_->load(remote));
  ASSERT_TRUE(GuiTestEnvironment::RunUntil([&] { return events_.hasLoaded(remote); })) << Dump();
  view_->evaluate("typeof " + WebViewSettings().scriptObjectName, 0, keep);
  ASSERT_TRUE(GuiTestEnvironment::RunUntil([&] { return answers.size() == 1; }));
  EXPECT_EQ(answers[0], "undefined");
  EXPECT_TRUE(events_.calls.empty()) << Dump();

  view_.reset();
  events_ = {};
  view_ = DefaultWebViewFactory().create(window_.get(), {.localPagesOnly = true}, events_);
  ASSERT_TRUE(view_);
  const std::string page = LocalPageUrl("bridge.html") + "?frame=" + frame;
  ASSERT_TRUE(view_->load(page));
  ASSERT_TRUE(GuiTestEnvironment::RunUntil([&] {
    return events_.hasLoaded(page) && events_.hasLoaded(frame);
  })) << Dump();
  auto refused = [&] {
    return std::any_of(events_.failures.begin(), events_.failures.end(),
                       [&](const Failure& f) { return f.failingUrl == remote; });
  };
  for (bool byPage : {true, false}) {
    events_.failures.clear();
    if (byPage)
      view_->evaluate("location.href = '" + remote + "'", 0, [](std::optional<std::string>) {});
    else
      ASSERT_TRUE(view_->load(remote));
    ASSERT_TRUE(GuiTestEnvironment::RunUntil(refused)) << Dump();
    answers.clear();
    view_->evaluate("document.title + ' ' + typeof JSObject", 0, keep);
    ASSERT_TRUE(GuiTestEnvironment::RunUntil([&] { return answers.size() == 1; }));
    EXPECT_EQ(answers[0], "Bridge object") << byPage;
    EXPECT_FALSE(events_.hasLoaded(remote)) << Dump();
  }
}

TEST_F(WebViewGuiTest, PageFunctionsGetTheTextsAsTheyAreAndScriptsAnswer) {
  std::string page = LocalPageUrl("bridge.html") + "?frame=child.html";
  ASSERT_TRUE(view_->load(page));
  // The page's own messages end with its fetch's answer, which may come after the loads: it is
  // waited for, so none of them is taken for an answer below.
  auto fetchAnswered = [&] {
    return std::any_of(events_.calls.begin(), events_.calls.end(), [](const Call& call) {
      return !call.arguments.empty() &&
             (call.arguments[0] == "fetched" || call.arguments[0] == "fetchFailed");
    });
  };
  ASSERT_TRUE(GuiTestEnvironment::RunUntil([&] {
    return events_.hasLoaded(page) && events_.hasLoaded(LocalPageUrl("child.html")) &&
           fetchAnswered();
  })) << Dump();
  events_.calls.clear();

  const std::string tricky = "q\"uote' back\\slash \u2028 line\nbreak </script> é 漢字 🙂";
  const std::string json = "{\"a\":\"b\\\"c\"}\n";
  view_->callPageFunction("noSuchFunction", "lost", "lost");
  view_->callPageFunction("messageFromNative", tricky, json);
  ASSERT_TRUE(GuiTestEnvironment::RunUntil([&] { return !events_.calls.empty(); }));
  ASSERT_EQ(events_.calls.size(), 1u);
  EXPECT_EQ(events_.calls[0], (Call{"messageFromHtml", {"echo:" + tricky, json}}));

  std::vector<std::optional<std::string>> answers;
  auto keep = [&](std::optional<std::string> answer) { answers.push_back(answer); };
  view_->evaluate("document.title", 0, keep);
  view_->evaluate("document.title", 1, keep);
  view_->evaluate("undefined", 0, keep);
  view_->evaluate("throw new Error('no')", 0, keep);
  ASSERT_TRUE(GuiTestEnvironment::RunUntil([&] { return answers.size() == 4; }));
  EXPECT_EQ(answers[0], "Bridge");
  EXPECT_EQ(answers[1], "Child");
  EXPECT_EQ(answers[2], std::nullopt);
  EXPECT_EQ(answers[3], std::nullopt);

  // A child frame of another origin is out of reach.
  testbed::TestServer server;
  server.AddRoute("/frame.html", {.body = testbed::Body::Text("<title>Other</title>"),
                                  .content_type = "text/html"});
  server.Start();
  std::string other = LocalPageUrl("bridge.html") + "?frame=" + server.url("/frame.html");
  ASSERT_TRUE(view_->load(other));
  ASSERT_TRUE(GuiTestEnvironment::RunUntil(
      [&] { return events_.hasLoaded(other) && events_.hasLoaded(server.url("/frame.html")); }));
  answers.clear();
  view_->evaluate("document.title", 1, keep);
  ASSERT_TRUE(GuiTestEnvironment::RunUntil([&] { return answers.size() == 1; }));
  EXPECT_EQ(answers[0], std::nullopt);
}

TEST_F(WebViewGuiTest, CertificatesAreVerifiedWithTheExtraAuthorityWhenSet) {
  testbed::TestServer valid({.tls = true});
  testbed::TestServer expired({.tls = true, .expired_certificate = true});
  for (testbed::TestServer* server : {&valid, &expired}) {
    server->AddRoute(
        "/", {.body = testbed::Body::Text("<title>secure</title>"), .content_type = "text/html"});
    server->Start();
  }
  // A navigation the view replaced (a first try before the retry with the allowed certificate)
  // reports its cancellation, -999, at a time of its own: even after the next load began. None of
  // these loads is cancelled on purpose, so a cancellation is never the outcome awaited here.
  auto ownFailure = [&](const std::string& url) -> const Failure* {
    for (const Failure& failure : events_.failures) {
      if (failure.failingUrl == url && failure.code != -999)
        return &failure;
    }
    return nullptr;
  };
  auto loadOutcome = [&](const std::string& url) {
    events_.loaded.clear();
    events_.failures.clear();
    EXPECT_TRUE(view_->load(url));
    EXPECT_TRUE(GuiTestEnvironment::RunUntil([&] {
      return events_.hasLoaded(url) || ownFailure(url) != nullptr;
    })) << Dump();
    const Failure* failure = ownFailure(url);
    return failure ? failure->code : 0;
  };

  net::TlsSettings::SetExtraCaFile("");
  EXPECT_EQ(loadOutcome(valid.url("/")), -1202) << Dump();
  EXPECT_EQ(loadOutcome(expired.url("/")), -1201) << Dump();

  net::TlsSettings::SetExtraCaFile(testbed::CaFile());
  EXPECT_EQ(loadOutcome(valid.url("/")), 0) << Dump();
  EXPECT_EQ(events_.loaded, std::vector<std::string>{valid.url("/")});
  EXPECT_EQ(loadOutcome(expired.url("/")), -1201) << Dump();
  ASSERT_NE(ownFailure(expired.url("/")), nullptr);
  EXPECT_EQ(*ownFailure(expired.url("/")), (Failure{expired.url("/"), expired.url("/"), -1201}));
  net::TlsSettings::SetExtraCaFile("");
}

// A server that takes the connection and never answers: the view's time-out
// ends the load and names it by its own address, never by the page shown
// before it. The engine gives up on such a connection by itself (after ten
// seconds) and fails the load as cancelled; the view recovers by asking the
// server for its certificate, which never comes either, so the time-out, at
// its full half minute, ends the load while the engine has none under way and
// the view's address is the page before again.
TEST_F(WebViewGuiTest, ALoadTimedOutIsNamedByItsOwnAddressNotThePageBefore) {
  testbed::TestServer shown;
  shown.AddRoute(
      "/", {.body = testbed::Body::Text("<title>before</title>"), .content_type = "text/html"});
  shown.Start();
  ASSERT_TRUE(view_->load(shown.url("/")));
  ASSERT_TRUE(GuiTestEnvironment::RunUntil([&] { return events_.hasLoaded(shown.url("/")); }))
      << Dump();

  UniqueFd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(silent.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(getsockname(silent.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  ASSERT_EQ(listen(silent.get(), 8), 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/p";

  Timing::SetScaleForTesting(1);
  events_.failures.clear();
  ASSERT_TRUE(view_->load(url));
  ASSERT_TRUE(GuiTestEnvironment::RunUntil([&] { return !events_.failures.empty(); }, 240))
      << Dump();
  GuiTestEnvironment::RunFor(300);
  EXPECT_EQ(events_.failures, std::vector<Failure>{(Failure{url, url, -1001})}) << Dump();
}

}  // namespace
}  // namespace platform::web
