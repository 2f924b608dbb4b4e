// The web-view wrapper over a real view in a window on a private display:
// the page's bridge in both directions, work handed over from other threads,
// and load reports against the test server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "platform/web_view/local_resources.h"
#include "platform/web_view/testing/gui_test_environment.h"
#include "platform/web_view/window.h"
#include "testbed/server/test_server.h"
#include "testbed/support/build_paths.h"
#include "testbed/support/log_capture.h"
#include "ui/web_view_wrapper.h"

namespace {

using testsupport::GuiTestEnvironment;

// Callbacks add lines while a worker may be polling has(), so the list is guarded by the mutex.
// Lines are not cleared during a test.
struct Reports {
  std::mutex mutex;
  std::vector<std::string> lines;
  void* seenContext = nullptr;

  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  // Matches a whole line, so the expected text must include the type, the URLs and the code.
  bool has(const std::string& line) {
    std::lock_guard lock(mutex);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Returns a snapshot, so callers can loop over it without holding the lock.
  std::vector<std::string> copy() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

void OnMessage(const std::string& message, const std::string& data, void* context) {
  auto* reports = static_cast<Reports*>(context);
  reports->seenContext = context;
  reports->add("message " + message + "|" + data);
}
void OnLoaded(const std::string& url, void* context) {
  static_cast<Reports*>(context)->add("loaded " + url);
}
void OnError(int type, const std::string& url, int code, void* context) {
  static_cast<Reports*>(context)->add("error " + std::to_string(type) + " " + url + " " +
                                      std::to_string(code));
}
// Unlike an error, a warning carries two URLs: the page, then the resource that failed.
void OnWarning(int type, const std::string& pageUrl, const std::string& failingUrl, int code,
               void* context) {
  static_cast<Reports*>(context)->add("warning " + std::to_string(type) + " " + pageUrl + " " +
                                      failingUrl + " " + std::to_string(code));
}

// An address on loopback where nothing listens.
std::string RefusingUrl() {
  // The zeroed address leaves the port at 0, so bind picks a free one and getsockname reads it
  // back. The socket never listens and is closed on return, so a connection to that port is
  // refused.
  platform::UniqueFd probe(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(probe.get(), reinterpret_cast<sockaddr*>(&address), length);
  getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length);
  return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/nothing";
}

class WebViewWrapperGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(environment_.ready()) << "no display";
    // Must come before LocalPageUrl is used, since the tests' page.html and child.html are looked
    // up under this root.
    platform::web::SetLocalResourceRoot(build_paths::kUiTestPages);
    window_ = std::make_unique<platform::web::Window>(500, 400, "test");
    window_->show();
    // Tests adjust data_, for example initUrl or showOnInit, before they pass it to create().
    data_.parentViewPtr = window_.get();
    data_.callbackContext = &reports_;
    data_.messageCallbackFnPtr = &OnMessage;
    data_.loadCompleteCallbackFnPtr = &OnLoaded;
    data_.loadErrorCallbackFnPtr = &OnError;
    data_.loadWarningCallbackFnPtr = &OnWarning;
  }
  void TearDown() override {
    wrapper_.reset();
    window_.reset();
  }
  // A line recorded earlier satisfies this at once, so each wait needs a line that no previous
  // step could have produced.
  bool WaitFor(const std::string& line) {
    return GuiTestEnvironment::RunUntil([&] { return reports_.has(line); });
  }

  GuiTestEnvironment environment_;
  std::unique_ptr<platform::web::Window> window_;
  HtmlViewInitData data_;
  Reports reports_;
  // Declared after reports_ and so destroyed before it, as the view's callbacks write there.
  std::unique_ptr<WebViewWrapper> wrapper_ = std::make_unique<WebViewWrapper>();
};

TEST_F(WebViewWrapperGuiTest, PageAndNativeTalkThroughTheBridge) {
  // Starts before create(), so that what the page logs while loading is captured.
  testsupport::LogCapture log;
  data_.initUrl = platform::web::LocalPageUrl("page.html");
  ASSERT_TRUE(wrapper_->create(data_));
  ASSERT_TRUE(WaitFor("loaded " + data_.initUrl));
  // Checked without waiting: the child frame's load must already be reported when the page's own
  // is.
  EXPECT_TRUE(reports_.has("loaded " + platform::web::LocalPageUrl("child.html")));
  EXPECT_EQ(reports_.seenContext, &reports_);

  std::vector<std::string> messages;
  for (const std::string& line : reports_.copy()) {
    // rfind with position 0 tests for a prefix.
    if (line.rfind("message ", 0) == 0)
      messages.push_back(line);
  }
  // Exactly one message, with empty data, may have arrived by the end of the load.
  EXPECT_EQ(messages, std::vector<std::string>{"message documentReady|"});
  std::vector<std::pair<int, std::string>> logged;
  for (const auto& line : log.lines()) {
    // Other components may log too, so just the page's lines are compared. The "%s %n %d" entry
    // shows that page text is logged as it stands and not used as a format string.
    if (line.component == "JS")
      logged.emplace_back(line.level, line.message);
  }
  EXPECT_EQ(logged, (std::vector<std::pair<int, std::string>>{
                        {40, "x"}, {30, "%s %n %d"}, {50, "first second  third fourth"}}));

  // From a worker, the call is queued and the worker goes on at once (the main
  // thread is not running while the worker sends).
  const std::string tricky = "q\"uote' back\\slash \u2028 line\nbreak é 漢字 🙂";
  // Quotes, backslashes, line breaks and U+2028 would end or alter a script string if they were
  // pasted in unescaped; both arguments must come back from the page unchanged.
  const std::string json = "{\"a\":\"b\\\"c\"}\n";
  // The join would never return if the send waited for the main thread, which is blocked right
  // here.
  std::thread([&] { EXPECT_TRUE(wrapper_->sendMessageToView(tricky, json)); }).join();
  EXPECT_FALSE(reports_.has("message echo:" + tricky + "|" + json));
  EXPECT_TRUE(WaitFor("message echo:" + tricky + "|" + json));
}

TEST_F(WebViewWrapperGuiTest, WorkersShowHideResizeLoadAndRunScripts) {
  data_.showOnInit = false;
  ASSERT_TRUE(wrapper_->create(data_));
  platform::web::WebView* view = wrapper_->delegate()->getWebView();
  EXPECT_FALSE(view->visible());
  // Without a resize the view fills its 500 by 400 window.
  EXPECT_EQ(view->frame(), (platform::web::Rect{0, 0, 500, 400}));

  const std::string page = platform::web::LocalPageUrl("page.html");
  std::atomic<bool> finished{false};
  std::vector<bool> visibility;
  std::optional<std::string> title, childTitle, nothing;
  // The worker's calls block until the main thread serves them, which happens in the RunUntil
  // below. Running the same steps without that loop would hang.
  std::thread worker([&] {
    EXPECT_TRUE(wrapper_->show());
    visibility.push_back(view->visible());  // the main thread is waiting: safe to look
    EXPECT_TRUE(wrapper_->hide());
    visibility.push_back(view->visible());
    EXPECT_TRUE(wrapper_->show());
    EXPECT_TRUE(wrapper_->resize(320, 240, 30, 40));
    EXPECT_TRUE(wrapper_->setUrl(page));
    // setUrl returns once the load is started, not finished, and the scripts below need the
    // finished page.
    while (!reports_.has("loaded " + page))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The second argument picks the frame: 0 reads the page's title, 1 the child's.
    title = wrapper_->delegate()->executeScript("document.title", 0);
    childTitle = wrapper_->delegate()->executeScript("document.title", 1);
    nothing = wrapper_->delegate()->executeScript("undefined", 0);
    // Set last, so the main thread does not stop serving the worker before its final script has
    // answered.
    finished = true;
  });
  // The outcome is kept and asserted after the join: leaving the test with a joinable thread would
  // terminate the process.
  bool done = GuiTestEnvironment::RunUntil([&] { return finished.load(); });
  worker.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(visibility, (std::vector<bool>{true, false}));
  EXPECT_TRUE(view->visible());
  // resize took the sizes first, whereas Rect lists x and y first, so 320, 240, 30, 40 becomes 30,
  // 40, 320, 240.
  EXPECT_EQ(view->frame(), (platform::web::Rect{30, 40, 320, 240}));
  EXPECT_EQ(title, "Installer page");
  EXPECT_EQ(childTitle, "Child");
  // A script yielding undefined gives no value at all, which differs from an empty string.
  EXPECT_EQ(nothing, std::nullopt);

  // The view follows its window's size.
  window_->resize(600, 500);
  // The window grew by 100 each way from 500 by 400, so 320 by 240 becomes 420 by 340 while the
  // position stays.
  EXPECT_TRUE(GuiTestEnvironment::RunUntil([&] {
    return view->frame() == platform::web::Rect{30, 40, 420, 340};
  }));
}

TEST_F(WebViewWrapperGuiTest, LoadFailuresAndErrorResponsesAreReported) {
  testbed::TestServer server;
  // Used twice below, as an image and as a page, to show that the same failure is a warning in one
  // case and an error in the other.
  const std::string refused = RefusingUrl();
  auto html = [](const std::string& body) {
    return testbed::Reply{.body = testbed::Body::Text(body), .content_type = "text/html"};
  };
  server.AddRoute("/broken-image.html", html("<img src=\"" + refused + "\">"));
  server.AddRoute("/denied.png", {.status = 401});
  server.AddRoute("/denied-image.html", html("<img src=\"/denied.png\">"));
  auto unauthorised = html("<p>401</p>");
  unauthorised.status = 401;
  server.AddRoute("/unauthorised.html", unauthorised);
  auto bad = html("<p>400</p>");
  bad.status = 400;
  server.AddRoute("/bad.html", bad);
  auto slow = html("<p>slow</p>");
  // Ten minutes without headers keeps the load pending until the test leaves it.
  slow.faults.delay_headers = std::chrono::seconds(600);
  server.AddRoute("/slow.html", slow);
  server.Start();
  ASSERT_TRUE(wrapper_->create(data_));

  const std::string brokenImage = server.url("/broken-image.html");
  ASSERT_TRUE(wrapper_->setUrl(brokenImage));
  EXPECT_TRUE(WaitFor("warning 1 " + brokenImage + " " + refused + " -1004"));

  ASSERT_TRUE(wrapper_->setUrl(refused));
  EXPECT_TRUE(WaitFor("error 1 " + refused + " -1004"));

  const std::string deniedImage = server.url("/denied-image.html");
  ASSERT_TRUE(wrapper_->setUrl(deniedImage));
  EXPECT_TRUE(WaitFor("warning 2 " + deniedImage + " " + server.url("/denied.png") + " 401"));

  const std::string unauthorisedPage = server.url("/unauthorised.html");
  ASSERT_TRUE(wrapper_->setUrl(unauthorisedPage));
  // An unauthorised page gives both reports: the error for its status and then, since its body is
  // still shown, the load.
  EXPECT_TRUE(WaitFor("error 2 " + unauthorisedPage + " 401"));
  EXPECT_TRUE(WaitFor("loaded " + unauthorisedPage));

  // A 400 page loads and reports nothing else; the next load shows nothing came late.
  const std::string badPage = server.url("/bad.html");
  ASSERT_TRUE(wrapper_->setUrl(badPage));
  EXPECT_TRUE(WaitFor("loaded " + badPage));

  // A page load given up for another one is cancelled.
  const std::string slowPage = server.url("/slow.html");
  ASSERT_TRUE(wrapper_->setUrl(slowPage));
  // Waiting for the request makes sure the slow load is really under way before it is replaced.
  ASSERT_TRUE(
      GuiTestEnvironment::RunUntil([&] { return !server.RequestsTo("/slow.html").empty(); }));
  const std::string local = platform::web::LocalPageUrl("child.html");
  ASSERT_TRUE(wrapper_->setUrl(local));
  EXPECT_TRUE(WaitFor("loaded " + local));
  // Cancelling is a warning, not an error, and as the page itself was given up, both URLs are the
  // same.
  EXPECT_TRUE(WaitFor("warning 2 " + slowPage + " " + slowPage + " -999"));

  for (const std::string& line : reports_.copy()) {
    // The leading space ties the match to the code at the end of a line, since a port number
    // follows a colon.
    EXPECT_EQ(line.find(" 400"), std::string::npos) << line;
    EXPECT_EQ(line.find("error 2 " + badPage), std::string::npos) << line;
  }
}

}  // namespace
