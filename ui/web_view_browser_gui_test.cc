// What keeps the web views from acting like a browser, on a real view in a
// window on a private display: the Origin of the local page's requests (set in
// the engine's web process), no proxy credentials on requests, the context
// menu, drops and new windows.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/host_root.h"
#include "platform/net/tls_settings.h"
#include "platform/opener.h"
#include "platform/web_view/local_resources.h"
#include "platform/web_view/testing/gui_test_environment.h"
#include "platform/web_view/testing/native_widget.h"
#include "platform/web_view/window.h"
#include "testbed/server/test_certificates.h"
#include "testbed/server/test_server.h"
#include "testbed/support/build_paths.h"
#include "testbed/support/net_test_support.h"
#include "ui/web_view_wrapper.h"

namespace {

using testsupport::GuiTestEnvironment;

struct Reports {
  std::vector<std::string> lines;
  bool has(const std::string& line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

void OnMessage(const std::string& message, const std::string& data, void* context) {
  static_cast<Reports*>(context)->lines.push_back("message " + message + "|" + data);
}
void OnLoaded(const std::string& url, void* context) {
  static_cast<Reports*>(context)->lines.push_back("loaded " + url);
}

class WebViewBrowserGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(environment_.ready()) << "no display";
    testsupport::ClearProxyEnvironment();
    platform::web::SetLocalResourceRoot(build_paths::kUiTestPages);
    platform::SetRootForTesting(root_.path());
    window_ = std::make_unique<platform::web::Window>(500, 400, "test");
    window_->show();
  }
  void TearDown() override {
    wrappers_.clear();
    window_.reset();
    platform::SetRootForTesting("");
    platform::net::TlsSettings::SetExtraCaFile("");
  }

  // A view of the whole window, reporting into `reports`.
  WebViewWrapper& Make(HtmlViewInitData data, Reports& reports) {
    data.parentViewPtr = window_.get();
    data.callbackContext = &reports;
    data.messageCallbackFnPtr = &OnMessage;
    data.loadCompleteCallbackFnPtr = &OnLoaded;
    wrappers_.push_back(std::make_unique<WebViewWrapper>());
    EXPECT_TRUE(wrappers_.back()->create(data));
    return *wrappers_.back();
  }

  GuiTestEnvironment environment_;
  testsupport::TempDir root_;
  std::unique_ptr<platform::web::Window> window_;
  std::vector<std::unique_ptr<WebViewWrapper>> wrappers_;
};

TEST_F(WebViewBrowserGuiTest, LocalPageRequestsCarryTheConfiguredOriginAndNoProxyCredentials) {
  const std::string configured = "https://installer.example";
  platform::net::TlsSettings::SetExtraCaFile(testbed::CaFile());
  testbed::TestServer server({.tls = true});
  testbed::TestServer other;
  // The server lets the installer's origin, and only it, read its answer.
  server.AddRoute("/fetch", {.headers = {{"Access-Control-Allow-Origin", configured}},
                             .body = testbed::Body::Text("{}")});
  server.AddRoute("/image.png", {.body = testbed::Body::Text("not an image")});
  server.AddRoute("/blank.html",
                  {.body = testbed::Body::Text("<p>blank</p>"), .content_type = "text/html"});
  server.Start();
  other.AddRoute(
      "/origin.html",
      {.body = testbed::Body::File(std::string(build_paths::kUiTestPages) + "/origin.html"),
       .content_type = "text/html"});
  other.Start();
  auto originsSeen = [&](const std::string& path) {
    std::vector<std::string> origins;
    for (const auto& request : server.RequestsTo(path)) {
      origins.push_back(request.has_header("Origin") ? request.header("Origin") : "(none)");
      EXPECT_FALSE(request.has_header("Proxy-Authorization")) << path;
    }
    return origins;
  };
  const std::string query = "?server=" + server.url("");
  const std::string local = platform::web::LocalPageUrl("origin.html") + query;

  Reports reports;
  HtmlViewInitData data;
  data.originForFileSystem = configured;
  data.proxyUserName = "user";
  data.proxyPassword = "secret";
  WebViewWrapper& view = Make(data, reports);
  // A page of the server first: the view has the engine trust the test
  // authority's certificate for the server's host.
  ASSERT_TRUE(view.setUrl(server.url("/blank.html")));
  ASSERT_TRUE(GuiTestEnvironment::RunUntil(
      [&] { return reports.has("loaded " + server.url("/blank.html")); }));

  // The local page lives at the configured origin: its cross-origin fetch and
  // its image carry that origin (though the view holds proxy credentials),
  // and the server's answer for that origin is the page's to read. The view
  // still names the page by its local address.
  server.ClearRequests();
  ASSERT_TRUE(view.setUrl(local));
  ASSERT_TRUE(GuiTestEnvironment::RunUntil([&] {
    return reports.has("message requestsMade|read");
  })) << ::testing::PrintToString(reports.lines);
  EXPECT_EQ(originsSeen("/fetch"), std::vector<std::string>{configured});
  EXPECT_EQ(originsSeen("/image.png"), std::vector<std::string>{configured});
  EXPECT_TRUE(GuiTestEnvironment::RunUntil([&] { return reports.has("loaded " + local); }))
      << ::testing::PrintToString(reports.lines);

  // Reloaded, the page comes from the bundle again (the origin's host does not
  // exist) and asks as before.
  server.ClearRequests();
  reports.lines.clear();
  view.delegate()->getWebView()->evaluate("location.reload(), 1", 0,
                                          [](std::optional<std::string>) {});
  ASSERT_TRUE(GuiTestEnvironment::RunUntil([&] {
    return reports.has("message requestsMade|read");
  })) << ::testing::PrintToString(reports.lines);
  EXPECT_EQ(originsSeen("/fetch"), std::vector<std::string>{configured});

  // A page of another web origin keeps its own, and the server's answer for
  // the installer's origin is not its to read (it has no script object: it
  // tells its end to the server).
  server.ClearRequests();
  reports.lines.clear();
  ASSERT_TRUE(view.setUrl(other.url("/origin.html") + query));
  ASSERT_TRUE(GuiTestEnvironment::RunUntil([&] { return !server.RequestsTo("/done").empty(); }));
  EXPECT_EQ(server.RequestsTo("/done")[0].query, "failed");
  EXPECT_EQ(originsSeen("/fetch"), std::vector<std::string>{other.url("")});

  // Without a configured origin the local page lives at the local scheme's,
  // and its fetch goes out with that one.
  server.ClearRequests();
  Reports plainReports;
  WebViewWrapper& plain = Make(HtmlViewInitData{}, plainReports);
  ASSERT_TRUE(plain.setUrl(local));
  ASSERT_TRUE(GuiTestEnvironment::RunUntil(
      [&] { return plainReports.has("message requestsMade|failed"); }));
  EXPECT_EQ(originsSeen("/fetch"), std::vector<std::string>{"vandry://resources"});
  EXPECT_TRUE(GuiTestEnvironment::RunUntil([&] { return plainReports.has("loaded " + local); }))
      << ::testing::PrintToString(plainReports.lines);
}

// How many items the view's context menu has after our handler, when the
// user right-clicks the page; -1 when no menu was asked for.
int ContextMenuItems(platform::web::WebView* view) {
  GtkWidget* widget = platform::web::NativeWidgetForTesting(view);
  int items = -1;
  auto count = +[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                   gpointer data) -> gboolean {
    *static_cast<int*>(data) = static_cast<int>(webkit_context_menu_get_n_items(menu));
    return TRUE;  // shows nothing
  };
  gulong handler = g_signal_connect(widget, "context-menu", G_CALLBACK(count), &items);
  GdkDisplay* display = gtk_widget_get_display(widget);
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
    event->button.send_event = TRUE;
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = 20;
    event->button.y = 20;
    event->button.button = GDK_BUTTON_SECONDARY;
    gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(display)));
    gtk_widget_event(widget, event);
    gdk_event_free(event);
  }
  GuiTestEnvironment::RunUntil([&] { return items >= 0; });
  g_signal_handler_disconnect(widget, handler);
  return items;
}

TEST_F(WebViewBrowserGuiTest, ContextMenuOnlyWithTheDebugMarkerAndNoDropTarget) {
  const std::string page = platform::web::LocalPageUrl("child.html");
  HtmlViewInitData data;
  data.initUrl = page;
  Reports reports;
  WebViewWrapper& plain = Make(data, reports);
  ASSERT_TRUE(GuiTestEnvironment::RunUntil([&] { return reports.has("loaded " + page); }));
  platform::web::WebView* view = plain.delegate()->getWebView();
  GtkWidget* widget = platform::web::NativeWidgetForTesting(view);
  EXPECT_FALSE(plain.delegate()->isDebugMode());
  EXPECT_EQ(ContextMenuItems(view), 0);
  EXPECT_FALSE(webkit_settings_get_enable_developer_extras(
      webkit_web_view_get_settings(WEBKIT_WEB_VIEW(widget))));
  EXPECT_EQ(gtk_drag_dest_get_target_list(widget), nullptr);
  wrappers_.clear();

  std::string folder = root_ / "var/lib/Talvo";
  std::filesystem::create_directories(folder);
  testsupport::WriteFile(folder + "/webview.debug", "");
  Reports debugReports;
  WebViewWrapper& debug = Make(data, debugReports);
  ASSERT_TRUE(GuiTestEnvironment::RunUntil([&] { return debugReports.has("loaded " + page); }));
  EXPECT_TRUE(debug.delegate()->isDebugMode());
  view = debug.delegate()->getWebView();
  EXPECT_GT(ContextMenuItems(view), 0);
  EXPECT_TRUE(webkit_settings_get_enable_developer_extras(
      webkit_web_view_get_settings(WEBKIT_WEB_VIEW(platform::web::NativeWidgetForTesting(view)))));
}

TEST_F(WebViewBrowserGuiTest, NewWindowsOpenWebAddressesInTheBrowserAndNothingHere) {
  if (geteuid() != 0)
    GTEST_SKIP() << "the opener runs as the console user: needs root to switch";
  testsupport::TempDir dir;
  testsupport::OpenerRecorder opener;
  ASSERT_TRUE(opener.LayOut(dir.path(), build_paths::kOpenerRecorder));
  platform::SetOpenerProgram(opener.path());
  testsupport::ScopedConsoleUser console(testsupport::NobodyWithHome(opener.home()));

  const std::string link = "http://links.example/page?a=1";
  const std::string opened = "https://windows.example/";
  const std::string page =
      platform::web::LocalPageUrl("windows.html") + "?link=" + link + "&open=" + opened;
  HtmlViewInitData data;
  data.initUrl = page;
  Reports reports;
  WebViewWrapper& wrapper = Make(data, reports);
  ASSERT_TRUE(GuiTestEnvironment::RunUntil([&] { return reports.has("loaded " + page); }));
  WebViewDelegate* delegate = wrapper.delegate();
  delegate->executeScript("document.getElementById('file').click()", 0);
  delegate->executeScript("document.getElementById('link').click()", 0);
  delegate->executeScript("openWindow()", 0);

  // The two openers run side by side: their lines come in either order.
  const std::vector<std::string> expected = {"65534 " + link, "65534 " + opened};
  std::vector<std::string> lines;
  ASSERT_TRUE(GuiTestEnvironment::RunUntil([&] {
    lines = opener.Lines();
    return lines.size() >= expected.size();
  }));
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(delegate->executeScript("location.href", 0), page);
  EXPECT_EQ(reports.lines, std::vector<std::string>{"loaded " + page});
  platform::SetOpenerProgram("");
}

}  // namespace
