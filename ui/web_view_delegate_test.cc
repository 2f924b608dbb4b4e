// The web-view classes over the recording view: what reaches the creator's
// callbacks and the log, and the proxy manager's book-keeping.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/web_view/main_thread.h"
#include "platform/web_view/testing/gui_test_environment.h"
#include "platform/web_view/testing/recording_web_view.h"
#include "testbed/support/log_capture.h"
#include "ui/html_view_proxy_manager.h"
#include "ui/web_view_delegate.h"
#include "ui/web_view_wrapper.h"

namespace {

using platform::web::MainThread;
using platform::web::RecordingWebView;
using platform::web::RecordingWebViewFactory;
using testsupport::GuiTestEnvironment;

// Everything the callbacks were given, as text.
struct Reports {
  // In order of arrival. Tests compare the whole list, so an unexpected extra report fails them
  // too.
  std::vector<std::string> lines;
};

// The context is the Reports object that SetUp put into callbackContext. An empty data text still
// leaves the bar, as in "message documentReady|".
void OnMessage(const std::string& message, const std::string& data, void* context) {
  static_cast<Reports*>(context)->lines.push_back("message " + message + "|" + data);
}
void OnLoaded(const std::string& url, void* context) {
  static_cast<Reports*>(context)->lines.push_back("loaded " + url);
}
void OnError(int type, const std::string& url, int code, void* context) {
  static_cast<Reports*>(context)->lines.push_back("error " + std::to_string(type) + " " + url +
                                                  " " + std::to_string(code));
}
// The page's address comes before the failing one, so swapped arguments would show in the text.
void OnWarning(int type, const std::string& pageUrl, const std::string& failingUrl, int code,
               void* context) {
  static_cast<Reports*>(context)->lines.push_back("warning " + std::to_string(type) + " " +
                                                  pageUrl + " " + failingUrl + " " +
                                                  std::to_string(code));
}

// Runs the delegate and wrapper over recorded views, so tests can raise view events by hand and
// read back what the view was told. Delegates are local to each test and so are destroyed before
// the factory they refer to.
class WebViewDelegateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before any delegate is made: their queued work then runs on the test's own thread,
    // when the test lets it.
    MainThread::Adopt();
    // createWebView copies this data, so a test has to change a field before the call for it to
    // count.
    data_.parentViewPtr = &parent_;
    data_.callbackContext = &reports_;
    data_.messageCallbackFnPtr = &OnMessage;
    data_.loadCompleteCallbackFnPtr = &OnLoaded;
    data_.loadErrorCallbackFnPtr = &OnError;
    data_.loadWarningCallbackFnPtr = &OnWarning;
  }
  // The oldest view still alive; the factory's list loses a view when it is destroyed.
  RecordingWebView& view() { return *factory_.views.at(0); }

  platform::web::FixedParentView parent_{640, 480};
  RecordingWebViewFactory factory_;
  HtmlViewInitData data_;
  Reports reports_;
};

// Raises failures and error responses directly on the recorded view and compares the one line each
// should give. The cases cover both types, equal and different addresses, a missing address on
// either side, and the statuses around the 401 limit.
TEST_F(WebViewDelegateTest, LoadReportsFollowWhatFailedAndWhere) {
  WebViewDelegate delegate(factory_);
  ASSERT_TRUE(delegate.createWebView(data_));
  const std::string page = "https://a.test/page";
  const std::string other = "https://b.test/image.png";
  struct Case {
    bool response;  // an error response rather than a failure
    std::string pageUrl, failingUrl;
    int code;
    std::string expected;  // empty: nothing reported
  } cases[] = {
      {false, page, other, -1004, "warning 1 " + page + " " + other + " -1004"},
      {false, page, page, -1004, "error 1 " + page + " -1004"},
      {false, page, page, -999, "warning 2 " + page + " " + page + " -999"},
      {false, page, other, -1202, "warning 2 " + page + " " + other + " -1202"},
      {false, "", other, -1001, "error 2 " + other + " -1001"},
      {false, page, "", -1, ""},
      {true, page, page, 401, "error 2 " + page + " 401"},
      {true, page, other, 404, "warning 2 " + page + " " + other + " 404"},
      {true, "", page, 500, "error 2 " + page + " 500"},
      {true, page, page, 400, ""},
      {true, page, other, 400, ""},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so the comparison sees only that case's report.
    reports_.lines.clear();
    if (c.response)
      view().events.errorResponse(c.pageUrl, c.failingUrl, c.code);
    else
      view().events.loadFailed(c.pageUrl, c.failingUrl, c.code);
    EXPECT_EQ(reports_.lines,
              c.expected.empty() ? std::vector<std::string>{} : std::vector{c.expected})
        << c.pageUrl << " " << c.failingUrl << " " << c.code;
  }

  // Without the matching callback the report is silent; a warning never
  // becomes an error.
  data_.loadWarningCallbackFnPtr = nullptr;
  // The first delegate keeps its own copy with the callbacks; only the delegate made next lacks
  // them. The error callback stays set, so a warning passed on as an error would show up in the
  // lines.
  data_.loadCompleteCallbackFnPtr = nullptr;
  WebViewDelegate quiet(factory_);
  ASSERT_TRUE(quiet.createWebView(data_));
  reports_.lines.clear();
  // back() is the view of the quiet delegate, while view() would still give the first one.
  factory_.views.back()->events.loadFailed(page, other, -1004);
  factory_.views.back()->events.frameLoaded(page);
  EXPECT_TRUE(reports_.lines.empty());
}

// Sends calls as a page would and checks that each ends in the callback, in the log or nowhere.
// Only the first "send" has enough texts to be reported.
TEST_F(WebViewDelegateTest, ScriptObjectCallsReachTheCallbackOrTheLog) {
  testsupport::LogCapture log;
  data_.jsObjectName = "Bridge";
  data_.messageFromHtmlFnName = "send";
  WebViewDelegate delegate(factory_);
  ASSERT_TRUE(delegate.createWebView(data_));
  EXPECT_EQ(view().settings.scriptObjectName, "Bridge");

  auto& events = view().events;
  events.scriptObjectCalled("send", {"documentReady", ""});
  events.scriptObjectCalled("send", {"one"});                // too few texts
  events.scriptObjectCalled("messageFromHtml", {"a", "b"});  // not this view's method
  events.scriptObjectCalled("logWarn", {"x"});
  // Must come out unchanged, which shows that the text is not used as a format string.
  events.scriptObjectCalled("logError", {"%s %n"});
  // Holds each kind of line break. "\r\n" becomes two blanks and the others one, which gives "a b
  // c d e f g".
  events.scriptObjectCalled("logInfo", {"a\nb\r\nc\u2028d\u2029e\u0085f\vg"});
  events.scriptObjectCalled("logDebug", {"debug"});
  // Only the first argument is logged; the call after this one has none and logs nothing.
  events.scriptObjectCalled("logTrace", {"trace", "ignored"});
  events.scriptObjectCalled("logTrace", {});
  events.scriptObjectCalled("launchMissiles", {"now"});
  EXPECT_EQ(reports_.lines, std::vector<std::string>{"message documentReady|"});

  // Level and text in the order of the calls, so a lost or additional log line fails the
  // comparison.
  std::vector<std::pair<int, std::string>> logged;
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.component, "JS");
    logged.emplace_back(line.level, line.message);
  }
  EXPECT_EQ(logged,
            (std::vector<std::pair<int, std::string>>{
                {40, "x"}, {50, "%s %n"}, {30, "a b  c d e f g"}, {20, "debug"}, {10, "trace"}}));
}

// Shows that a message sent from another thread waits for the main thread, and that one still
// waiting when the delegate goes is dropped.
TEST_F(WebViewDelegateTest, MessagesFromOtherThreadsAreQueuedAndDroppedOnceTheViewIsGone) {
  data_.messageFromNativeFnName = "deliver";
  auto delegate = std::make_unique<WebViewDelegate>(factory_);
  ASSERT_TRUE(delegate->createWebView(data_));
  RecordingWebView* recorded = &view();

  // The join ensures the message has been posted before the next check, so an empty list there
  // means queued rather than not yet sent.
  std::thread([&] { EXPECT_TRUE(delegate->sendMessageToView("showMainScreen", "{}\n")); }).join();
  EXPECT_TRUE(recorded->pageCalls.empty());  // not before the main thread runs
  ASSERT_TRUE(GuiTestEnvironment::RunUntil([&] { return !recorded->pageCalls.empty(); }));
  EXPECT_EQ(recorded->pageCalls[0].function, "deliver");
  EXPECT_EQ(recorded->pageCalls[0].message, "showMainScreen");
  EXPECT_EQ(recorded->pageCalls[0].data, "{}\n");

  delegate->sendMessageToView("late", "");
  // Destroyed before the main thread gets to run the queued call, whose weak pointer has then
  // expired.
  delegate.reset();
  EXPECT_TRUE(factory_.views.empty());
  GuiTestEnvironment::RunFor(50);  // the queued call finds no delegate
}

// Covers the wrapper before it has a view, after a refused creation, and through creation,
// resizing and replacement.
TEST_F(WebViewDelegateTest, WrapperAnswersFalseWithoutAViewAndLoadsTheFirstPage) {
  WebViewWrapper empty(factory_);
  EXPECT_FALSE(empty.setUrl("https://a.test/"));
  EXPECT_FALSE(empty.sendMessageToView("m", ""));
  EXPECT_FALSE(empty.show());
  EXPECT_FALSE(empty.hide());
  EXPECT_FALSE(empty.resize(1, 2, 3, 4));
  EXPECT_FALSE(empty.setAuthProxy("u", "p"));
  EXPECT_EQ(empty.delegate(), nullptr);

  // Makes the factory give no view, so create has to report the failure.
  factory_.refuse = true;
  EXPECT_FALSE(empty.create(data_));
  factory_.refuse = false;

  data_.initUrl = "vandry://resources/index.html";
  data_.showOnInit = false;
  WebViewWrapper wrapper(factory_);
  ASSERT_TRUE(wrapper.create(data_));
  EXPECT_EQ(view().loads, std::vector<std::string>{data_.initUrl});
  EXPECT_FALSE(view().visible());
  // Without a resize the view fills the 640 by 480 parent.
  EXPECT_EQ(view().frame(), (platform::web::Rect{0, 0, 640, 480}));
  // resize takes the size first and the position second, while Rect lists the position first: 300,
  // 200, 10, 20 becomes {10, 20, 300, 200}.
  EXPECT_TRUE(wrapper.resize(300, 200, 10, 20));
  EXPECT_EQ(view().frame(), (platform::web::Rect{10, 20, 300, 200}));
  EXPECT_FALSE(wrapper.setUrl("no url"));

  // A second create replaces the first view.
  ASSERT_TRUE(wrapper.create(data_));
  // created counts both views made for this wrapper, while views holds only the living one; the
  // refused attempt is not counted.
  EXPECT_EQ(factory_.created, 2);
  EXPECT_EQ(factory_.views.size(), 1u);

  // An initial address that is not one fails the creation.
  data_.initUrl = "nonsense";
  WebViewWrapper bad(factory_);
  EXPECT_FALSE(bad.create(data_));
}

// Follows the manager's list from two views to none. Creating a view registers it and destroying
// its wrapper removes it.
TEST_F(WebViewDelegateTest, ProxyManagerHoldsEachViewOnceAndGoesWithTheLast) {
  data_.proxyUserName = "first";
  data_.proxyPassword = "one";
  auto a = std::make_unique<WebViewWrapper>(factory_);
  auto b = std::make_unique<WebViewWrapper>(factory_);
  ASSERT_TRUE(a->create(data_));
  ASSERT_TRUE(b->create(data_));
  HTMLViewProxyManager* manager = HTMLViewProxyManager::getHTMLViewProxyManagerInstance();
  EXPECT_EQ(manager->getWebViewInstances().size(), 2u);

  // Registering again keeps one entry; the newest pair replaces the old one.
  EXPECT_TRUE(a->setAuthProxy("second", "two"));
  EXPECT_EQ(manager->getWebViewInstances().size(), 2u);
  EXPECT_EQ(manager->getProxyUsername(), "second");
  EXPECT_EQ(manager->getProxyPassword(), "two");
  // Registered views answer their proxy's challenges with the manager's pair.
  for (RecordingWebView* view : factory_.views) {
    // Checked first because the next lines call it. The view of b has to answer with the second
    // pair too, although only a was given it.
    ASSERT_TRUE(view->proxyCredentials);
    EXPECT_EQ(view->proxyCredentials().userName, "second");
    EXPECT_EQ(view->proxyCredentials().password, "two");
  }

  // Destroying the wrapper takes its view off the list and leaves the other view registered.
  a.reset();
  EXPECT_EQ(manager->getWebViewInstances(),
            std::vector<platform::web::WebView*>{b->delegate()->getWebView()});
  // The manager goes with its last view, so the old pointer is not used from here on and the
  // instance is fetched again.
  b.reset();
  // A new instance starts without credentials.
  HTMLViewProxyManager* fresh = HTMLViewProxyManager::getHTMLViewProxyManagerInstance();
  EXPECT_EQ(fresh->getProxyUsername(), "");
  EXPECT_TRUE(fresh->getWebViewInstances().empty());
  // Removing a null view has to be accepted; the test passes if the call simply returns.
  HTMLViewProxyManager::removeWebViewReference(nullptr);
}

}  // namespace
