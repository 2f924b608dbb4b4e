/*
 * Follows a browser name through the installed check, the launch command and the actual start,
 * with the analytics events of each outcome. The plain tests look names up in a temporary root and
 * in the application registry. The fixture's tests register a recorder program as the browser, as
 * the default opener or as both, so which user opened which address can be read back from a file.
 * Each of them then compares that file and the recorded events with one outcome: success, fallback
 * or unidentified. Root, registry and opener are set for the whole process, so they are put back
 * after use.
 */
#include "ui/browser_helper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "analytics_wrappers/ingest_wrapper.h"
#include "analytics_wrappers/qev_wrapper.h"
#include "analytics_wrappers/testing/recording_analytics.h"
#include "api/testing/fake_application_context.h"
#include "nelvoutils/log_levels.h"
#include "platform/application_registry.h"
#include "platform/host_root.h"
#include "platform/opener.h"
#include "testbed/support/build_paths.h"
#include "testbed/support/log_capture.h"
#include "testbed/support/test_support.h"

namespace {

using Strings = std::vector<std::string>;

// The escaped space and the ampersand would show up any decoding, or any splitting by a shell, on
// the way to the browser.
constexpr char kUrl[] = "https://sso.example.com/delegate?state=a%20b&x=1";

TEST(BrowserHelperTest, ComponentNames) {
  // 0 and 4 sit just outside the named range 1 to 3, and -1 covers the signed side; all three give
  // the same "invalid".
  const std::pair<int32_t, const char*> cases[] = {{0, "invalid"}, {1, "qfx"},     {2, "vdnm"},
                                                   {3, "kep"},     {4, "invalid"}, {-1, "invalid"}};
  for (const auto& [id, name] : cases)
    EXPECT_EQ(getComponentName(id), name) << id;
}

// The installed check reads the lower-case name; the launch matches the name
// exactly.
TEST(BrowserHelperTest, InstalledCheckByLowerCaseNameThenRegistry) {
  testsupport::TempDir root;
  platform::SetRootForTesting(root.path());
  // The two browsers are installed in different ways: firefox is an empty file found under the
  // test root, chrome is known by registration alone, with a path that nothing here creates.
  testsupport::WriteFile(root / "usr/bin/firefox", "");
  platform::RegisterApplication("com.google.Chrome", "/anywhere/chrome");
  const struct {
    const char* name;
    bool installed;
    const char* error;
  } cases[] = {
      {"chrome", true, ""},
      {"Chrome", true, ""},
      {"FIREFOX", true, ""},
      {"opera", false, "browser-not-installed"},
      {"safari", false, "browser-not-installed"},
      {"edge", false, "browser-not-supported"},
      {"", false, "browser-not-supported"},
      {" chrome", false, "browser-not-supported"},
  };
  // A fresh `error` for each case means that an empty expected text also proves that success
  // writes nothing there. The leading space in " chrome" shows that names are not trimmed.
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(BrowserHelper::isBrowserInstalled(WebSSOBrowserInfo(c.name), error), c.installed)
        << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
  std::vector<std::string> command;
  // This has to come before the successful calls: `command` is still empty here, so the next check
  // shows that a refused name adds nothing to it.
  EXPECT_FALSE(BrowserHelper::getBrowserLaunchCommand("Chrome", kUrl, command));
  EXPECT_TRUE(command.empty());
  ASSERT_TRUE(BrowserHelper::getBrowserLaunchCommand("chrome", kUrl, command));
  EXPECT_EQ(command, (Strings{"/anywhere/chrome", kUrl}));
  // The vector still holds the chrome command. Expecting exactly two elements again shows that a
  // call replaces the old content instead of appending to it.
  ASSERT_TRUE(BrowserHelper::getBrowserLaunchCommand("firefox", kUrl, command));
  EXPECT_EQ(command, (Strings{root / "usr/bin/firefox", kUrl}));
  platform::ClearRegisteredApplications();
  platform::SetRootForTesting("");
}

// The browser and the default browser's opener are the recorder, which
// appends "<euid> <arguments>" to $HOME/opened-addresses of the user it runs
// as: the console user (nobody), since the test runs as root.
class OpenInBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "the browser starts as the console user: needs root";
    // The recorder is laid out first because its path and its home folder are used by the steps
    // below.
    ASSERT_TRUE(opener_.LayOut(dir_.path(), build_paths::kOpenerRecorder));
    recorder_ = opener_.path();
    // Lookups go to a root that belongs to the test, so a browser installed on the host cannot
    // change a result.
    platform::SetRootForTesting(dir_ / "root");
    console_ = std::make_unique<testsupport::ScopedConsoleUser>(
        testsupport::NobodyWithHome(opener_.home()));
    coretest::InstallRecordingAnalytics(record_);
    // Drops whatever was recorded during installation, so Events() holds only what the test itself
    // causes.
    record_->clearCalls();
  }
  // GoogleTest runs this after a skipped or failed SetUp too, so each step must cope with nothing
  // having been set up; console_ may still be null, which reset() accepts.
  void TearDown() override {
    QEVWrapper::destroyInstance();
    IngestWrapper::destroyInstance();
    console_.reset();
    platform::ClearRegisteredApplications();
    platform::SetOpenerProgram("");
    platform::SetRootForTesting("");
  }

  Strings Opened(size_t count) const { return opener_.Lines(count); }
  // Lists the QEVWrapper calls first and the IngestWrapper calls after them, whatever order they
  // were sent in. EventsOf uses the same order, so the two lists can be compared directly.
  Strings Events() const {
    Strings events = record_->callsStartingWith("QEVWrapper::");
    for (const std::string& call : record_->callsStartingWith("IngestWrapper::"))
      events.push_back(call);
    return events;
  }
  // The pair of calls expected for one outcome. With "firefox" and "browser", the first ends in
  // "webSSOBrowser=firefox}" and the second in "system-browser,browser){consumer.name=firefox}".
  static Strings EventsOf(const std::string& event, const std::string& name,
                          const std::string& value) {
    return {"QEVWrapper::sendServiceEventWithParams(" + event + "){eventType=" + event +
                ";webSSOBrowser=" + name + "}",
            "IngestWrapper::sendEvent(" + event + ",SSO,render,system-browser," + value +
                "){consumer.name=" + name + "}"};
  }

  // Declared first and so destroyed last, after the members that were given paths inside it.
  testsupport::TempDir dir_;
  testsupport::OpenerRecorder opener_;
  std::string recorder_;
  std::unique_ptr<testsupport::ScopedConsoleUser> console_;
  coretest::Record record_ = std::make_shared<coretest::CallRecord>();
};

TEST_F(OpenInBrowserTest, AKnownBrowserStartsAsTheConsoleUserWithTheUrlAlone) {
  platform::RegisterApplication("org.mozilla.firefox", recorder_);
  // The default opener is a program that does not exist, so the recorded line can only come from
  // the registered browser.
  platform::SetOpenerProgram(dir_ / "no-opener");
  EXPECT_TRUE(openUrlInExternalBrowser("firefox", kUrl));
  EXPECT_EQ(Opened(1), Strings{std::string("65534 ") + kUrl});
  EXPECT_EQ(Events(), EventsOf("zeq-webSSO-openBrowser-success", "firefox", "browser"));
}

TEST_F(OpenInBrowserTest, ABrowserThatCannotStartFallsBackToTheDefaultBrowser) {
  testsupport::LogCapture log;
  // The path is registered but never created: the name is known and gives a command, and only
  // starting it fails.
  platform::RegisterApplication("com.operasoftware.Opera", dir_ / "missing-opera");
  platform::SetOpenerProgram(recorder_);
  EXPECT_TRUE(openUrlInExternalBrowser("opera", kUrl));
  EXPECT_EQ(Opened(1), Strings{std::string("65534 ") + kUrl});
  EXPECT_EQ(Events(), EventsOf("zeq-webSSO-openBrowser-fallback", "opera", "system-browser"));
  const Strings errors = log.messagesAt(nelvo::kLogError);
  EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const std::string& line) {
    return line.find("failed with return code 2. Opening URL in default browser") !=
           std::string::npos;
  })) << testing::PrintToString(errors);
}

// "Chrome" passes the installed check, but the launch knows only "chrome".
TEST_F(OpenInBrowserTest, AnUnidentifiedNameOpensTheDefaultBrowser) {
  // A registered path is enough for the installed check, even though no such file exists. The
  // launch never gets as far as that path, because "Chrome" does not match exactly.
  platform::RegisterApplication("com.google.Chrome", dir_ / "no-chrome");
  platform::SetOpenerProgram(recorder_);
  std::string error;
  EXPECT_TRUE(BrowserHelper::isBrowserInstalled(WebSSOBrowserInfo("Chrome"), error));
  EXPECT_TRUE(openUrlInExternalBrowser("Chrome", kUrl));
  EXPECT_EQ(Opened(1), Strings{std::string("65534 ") + kUrl});
  EXPECT_EQ(Events(),
            EventsOf("zeq-webSSO-openBrowser-unidentified", "Chrome", "default-system-browser"));
}

// Addresses that are not on the web open nowhere, neither in the browser nor
// in the default one: the next good address is the only line written.
TEST_F(OpenInBrowserTest, OnlyWebAddressesAreOpened) {
  testsupport::LogCapture log;
  platform::RegisterApplication("org.mozilla.firefox", recorder_);
  // Browser and default opener are both the recorder, so a refused address that reached either of
  // them would leave a line.
  platform::SetOpenerProgram(recorder_);
  for (const char* url :
       {"file:///etc/passwd", "-x", "--new-instance", "javascript:alert(1)", ""}) {
    record_->clearCalls();
    EXPECT_TRUE(openUrlInExternalBrowser("firefox", url));
    // A refused address reports the same events as an unknown browser name, although "firefox" is
    // known and registered.
    EXPECT_EQ(Events(),
              EventsOf("zeq-webSSO-openBrowser-unidentified", "firefox", "default-system-browser"))
        << url;
    EXPECT_TRUE(log.contains(std::string("Refused to open a sign-on URL that is not http or "
                                         "https: ") +
                             url))
        << url;
  }
  EXPECT_TRUE(openUrlInExternalBrowser("firefox", "http://example.com/"));
  EXPECT_EQ(Opened(1), Strings{"65534 http://example.com/"});
}

}  // namespace
