// The web views behind an authenticating proxy named by the environment: the
// proxy's challenges are answered with the proxy manager's credentials, a
// server's are not, and a refused pair is not offered twice.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/web_view/local_resources.h"
#include "platform/web_view/testing/gui_test_environment.h"
#include "platform/web_view/window.h"
#include "testbed/proxy/challenge_proxy.h"
#include "testbed/proxy/tinyproxy.h"
#include "testbed/server/test_server.h"
#include "testbed/support/net_test_support.h"
#include "ui/html_view_proxy_manager.h"
#include "ui/web_view_wrapper.h"

namespace {

using testsupport::GuiTestEnvironment;

// OnLoaded and OnError fill this through callbackContext. The tests here start loads and run the
// loop on one thread, so it has no lock.
struct Reports {
  std::vector<std::string> loaded;
  std::vector<std::string> errors;
};

void OnLoaded(const std::string& url, void* context) {
  static_cast<Reports*>(context)->loaded.push_back(url);
}
// The kind of error is dropped, so an entry is the URL, a space and the code; the 407 tests
// compare against exactly that form.
void OnError(int, const std::string& url, int code, void* context) {
  static_cast<Reports*>(context)->errors.push_back(url + " " + std::to_string(code));
}

// "Basic " and the base64 of "user:password".
std::string Basic(const std::string& pair) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Whole triples go first, leaving zero, one or two bytes. "bad:wrong" has 9 bytes and ends here
  // without padding; "good:right" has 10, so its "t" is left for the branch below.
  for (; i + 2 < pair.size(); i += 3) {
    // The casts keep bytes above 127 from being sign-extended into the other bytes' bits. "bad" is
    // 0x626164, which splits into 24, 38, 5 and 36, giving "YmFk".
    unsigned v = (static_cast<unsigned char>(pair[i]) << 16) |
                 (static_cast<unsigned char>(pair[i + 1]) << 8) |
                 static_cast<unsigned char>(pair[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63],
            kAlphabet[v & 63]};
  }
  if (i + 1 == pair.size()) {
    // One byte fills 8 of the 12 bits that two digits cover, and the rest are zero: "t" gives 29
    // and 0, so "dA==".
    unsigned v = static_cast<unsigned char>(pair[i]) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == pair.size()) {
    // Two bytes give 16 bits, so three digits with two zero bits at the end and a single "=".
    unsigned v = (static_cast<unsigned char>(pair[i]) << 16) |
                 (static_cast<unsigned char>(pair[i + 1]) << 8);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return "Basic " + out;
}

class WebViewProxyGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(environment_.ready()) << "no display";
    // A proxy variable inherited from the shell would otherwise decide the route before Make sets
    // its own.
    testsupport::ClearProxyEnvironment();
    window_ = std::make_unique<platform::web::Window>(500, 400, "test");
    window_->show();
    origin_.AddRoute("/page.html", {.body = testbed::Body::Text("<title>through</title>"),
                                    .content_type = "text/html"});
    origin_.Start();
  }
  void TearDown() override {
    // The view goes before the window that was handed to it as its parent.
    wrapper_.reset();
    window_.reset();
    testsupport::ClearProxyEnvironment();
  }

  // A view whose proxy is `proxy` (through the environment), with the proxy
  // manager holding `user` and `password`.
  WebViewWrapper& Make(const std::string& proxy, const std::string& user,
                       const std::string& password) {
    // Set before create(), so the proxy is already named when the view comes up; the last argument
    // overwrites the value of an earlier Make in the same test.
    setenv("http_proxy", proxy.c_str(), 1);
    HtmlViewInitData data;
    data.parentViewPtr = window_.get();
    data.callbackContext = &reports_;
    data.loadCompleteCallbackFnPtr = &OnLoaded;
    data.loadErrorCallbackFnPtr = &OnError;
    data.proxyUserName = user;
    data.proxyPassword = password;
    // Assigning destroys an earlier wrapper, so a reference returned by a previous Make must no
    // longer be used.
    wrapper_ = std::make_unique<WebViewWrapper>();
    EXPECT_TRUE(wrapper_->create(data));
    return *wrapper_;
  }
  // True once the load has reported either outcome, so the caller still has to check which one;
  // false when the URL is refused or the wait gives up.
  bool LoadEnds(WebViewWrapper& wrapper, const std::string& url) {
    // Reports left from an earlier load would satisfy the wait below at once.
    reports_ = {};
    return wrapper.setUrl(url) && GuiTestEnvironment::RunUntil([&] {
             return !reports_.loaded.empty() || !reports_.errors.empty();
           });
  }

  // Declared first and so destroyed last, after the window and the view. In the same way reports_
  // stands before wrapper_, whose callbacks write to it.
  GuiTestEnvironment environment_;
  testsupport::TempDir folder_;
  std::unique_ptr<platform::web::Window> window_;
  testbed::TestServer origin_;
  Reports reports_;
  std::unique_ptr<WebViewWrapper> wrapper_;
};

TEST_F(WebViewProxyGuiTest, PageLoadsThroughAnAuthenticatingProxyWithoutAPrompt) {
  testbed::Tinyproxy proxy(folder_.path(), "proxyuser", "proxy-secret");
  proxy.Start();
  WebViewWrapper& wrapper = Make(proxy.url(), "proxyuser", "proxy-secret");
  const std::string page = origin_.url("/page.html");
  ASSERT_TRUE(LoadEnds(wrapper, page));
  EXPECT_EQ(reports_.loaded, std::vector<std::string>{page});
  EXPECT_TRUE(reports_.errors.empty());
  // It came through the proxy, which kept its credentials to itself.
  auto requests = origin_.RequestsTo("/page.html");
  // One request means the challenge was settled between the engine and the proxy, and the origin
  // saw just the accepted attempt.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].has_header("Proxy-Authorization"));
  // The live wrapper's view is the one entry; the manager is a shared instance, so a view left
  // over from another test would show up here.
  EXPECT_EQ(HTMLViewProxyManager::getHTMLViewProxyManagerInstance()->getWebViewInstances().size(),
            1u);
}

TEST_F(WebViewProxyGuiTest, TheLatestPairAnswersAndServersChallengeOnTheirOwn) {
  testbed::ChallengeProxy proxy({.user = "good", .password = "right"});
  proxy.Start();
  // A 401 with WWW-Authenticate is a server's challenge, while a proxy asks with 407 and
  // Proxy-Authenticate; the two must not be answered from the same credentials.
  origin_.AddRoute("/protected.html", {.status = 401,
                                       .headers = {{"WWW-Authenticate", "Basic realm=\"origin\""}},
                                       .body = testbed::Body::Text("denied"),
                                       .content_type = "text/html"});
  WebViewWrapper& wrapper = Make(proxy.url(), "bad", "wrong");
  // No initUrl was given, so nothing has loaded yet and this pair replaces "bad" and "wrong"
  // before the first challenge.
  ASSERT_TRUE(wrapper.setAuthProxy("good", "right"));
  const std::string page = origin_.url("/page.html");
  ASSERT_TRUE(LoadEnds(wrapper, page));
  EXPECT_EQ(reports_.loaded, std::vector<std::string>{page});
  std::vector<std::string> offered;
  for (const auto& request : proxy.Requests()) {
    // A request sent without credentials, such as one that draws the challenge, is not an offer.
    if (!request.proxy_authorization.empty())
      offered.push_back(request.proxy_authorization);
  }
  // The comparison is exact: a leftover "bad:wrong" or a second offer of the right pair would both
  // fail it.
  EXPECT_EQ(offered, std::vector<std::string>{Basic("good:right")});

  // The origin's own challenge is left to the engine: the proxy pair never
  // reaches the origin, as Authorization or otherwise.
  const std::string protectedPage = origin_.url("/protected.html");
  // LoadEnds is not used because how this load ends does not matter here, just what the origin
  // receives.
  ASSERT_TRUE(wrapper.setUrl(protectedPage));
  ASSERT_TRUE(
      GuiTestEnvironment::RunUntil([&] { return !origin_.RequestsTo("/protected.html").empty(); }));
  // The request seen above is the one that gets the 401. A retry carrying credentials could come
  // only after that answer, so the loop runs on before the headers are checked.
  GuiTestEnvironment::RunFor(500);
  for (const auto& request : origin_.Requests()) {
    EXPECT_FALSE(request.has_header("Authorization")) << request.path;
    EXPECT_FALSE(request.has_header("Proxy-Authorization")) << request.path;
  }
}

TEST_F(WebViewProxyGuiTest, AfterTheLastViewANewOneStartsWithoutCredentialsAndOffersThemOnce) {
  testbed::ChallengeProxy proxy({.user = "good", .password = "right"});
  proxy.Start();
  Make(proxy.url(), "good", "right");
  // Destroying the sole view must empty the manager and also make it forget "good"; otherwise the
  // next view would get through the proxy on the old pair.
  wrapper_.reset();
  EXPECT_TRUE(
      HTMLViewProxyManager::getHTMLViewProxyManagerInstance()->getWebViewInstances().empty());
  EXPECT_EQ(HTMLViewProxyManager::getHTMLViewProxyManagerInstance()->getProxyUsername(), "");

  WebViewWrapper& wrapper = Make(proxy.url(), "", "");
  const std::string page = origin_.url("/page.html");
  // The challenge is answered with the empty pair, which the engine sends as
  // no credentials at all: the proxy refuses once more and the load ends there
  // (its 407 reported), with no further answer and nothing at the origin.
  ASSERT_TRUE(LoadEnds(wrapper, page));
  // The refusal has to surface as an error for the page itself, with nothing in the list besides
  // it.
  EXPECT_EQ(reports_.errors, std::vector<std::string>{page + " 407"});
  std::vector<testbed::ProxyRequest> requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].proxy_authorization, "");
  EXPECT_FALSE(requests[0].accepted);

  EXPECT_TRUE(origin_.Requests().empty());
  EXPECT_TRUE(origin_.Requests().empty());
}

TEST_F(WebViewProxyGuiTest, AWrongPairIsOfferedOnceAndTheRepeatedChallengeRefused) {
  testbed::ChallengeProxy proxy({.user = "good", .password = "right"});
  proxy.Start();
  WebViewWrapper& wrapper = Make(proxy.url(), "bad", "wrong");
  const std::string page = origin_.url("/page.html");
  ASSERT_TRUE(LoadEnds(wrapper, page));
  // The proxy accepts just good:right, so answering its challenge with bad:wrong brings another
  // 407, and that one must end the load instead of starting a loop.
  EXPECT_EQ(reports_.errors, std::vector<std::string>{page + " 407"});
  std::vector<std::string> offered;
  for (const auto& request : proxy.Requests()) {
    if (!request.proxy_authorization.empty())
      offered.push_back(request.proxy_authorization);
  }
  // A second entry would mean that the repeated challenge was answered again with the same pair.
  EXPECT_EQ(offered, std::vector<std::string>{Basic("bad:wrong")});
  EXPECT_TRUE(origin_.Requests().empty());
}

}  // namespace
