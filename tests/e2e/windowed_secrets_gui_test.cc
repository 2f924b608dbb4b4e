// The secrets of a windowed installation stay out of its logs: the proxy
// password the user types into the proxy prompt, the device token the sign-in
// page hands back and the access token the run is granted. The elevated
// child's package download goes through an authenticating proxy (the
// package's download network is the only host it is not bypassed for); its
// refusal brings up the proxy prompt on the parent's page, into which the
// test types the proxy's account on the keyboard and clicks Log in, as the
// user does.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "testbed/fixtures/page_on_screen.h"
#include "testbed/fixtures/windowed_run_fixture.h"
#include "testbed/proxy/tinyproxy.h"
#include "testbed/support/test_support.h"
#include "testbed/support/x_windows.h"

namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

constexpr char kProxyUser[] = "proxy-user";
// Not a word any log line holds by chance.
constexpr char kProxyPassword[] = "Pr0xyC4naryPa55";

// `text` from `marker` to the first of `ends` (or its end).
std::string ValueAfter(const std::string& text, const std::string& marker,
                       const std::string& ends) {
  const size_t at = text.find(marker);
  if (at == std::string::npos)
    return "";
  const size_t start = at + marker.size();
  return text.substr(start, text.find_first_of(ends, start) - start);
}

class WindowedSecretsTest : public ::testing::Test, protected testbed::WindowedRunFixture {
 protected:
  // The tokens the services handed out, as the run sent them back: the device
  // token in its token request, the access token in its bearer headers.
  void TokensFromRequests(std::string& deviceToken, Strings& accessTokens) const {
    for (const Json::Value& request : Requests()) {
      if (request["path"].asString() == "/qis/token/v1") {
        const std::string token = ValueAfter(request["body"].asString(), "device_token=", "&");
        if (!token.empty())
          deviceToken = token;
      }
      for (const Json::Value& header : request["headers"]) {
        const std::string token = ValueAfter(header[1].asString(), "Bearer ", " ,");
        if (token.size() >= 8 &&
            std::find(accessTokens.begin(), accessTokens.end(), token) == accessTokens.end())
          accessTokens.push_back(token);
      }
    }
  }

  // Every log file the runs wrote, the parent's and the elevated child's: the
  // installer's, the download manager's and the sign-in library's, wherever
  // under the machine they lie (the peers' own folders left out), and the
  // parent's standard output and error.
  Strings LogFiles() const {
    Strings found = {OutputPath()};
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(
             root_.path(), fs::directory_options::skip_permission_denied)) {
      const std::string path = entry.path().string();
      if (!entry.is_regular_file() || entry.path().extension() != ".log" ||
          path.rfind(root_ / "services/", 0) == 0 || path.rfind(root_ / "proxy/", 0) == 0)
        continue;
      found.push_back(path);
    }
    return found;
  }

  // "SECRET in FILE" for each secret a log file holds.
  static Strings SecretsIn(const Strings& files, const Strings& secrets) {
    Strings found;
    for (const std::string& file : files) {
      const std::string text = testsupport::ReadFile(file);
      for (const std::string& secret : secrets) {
        if (text.find(secret) != std::string::npos)
          found.push_back(secret + " in " + file);
      }
    }
    return found;
  }
};

TEST_F(WindowedSecretsTest, AProxyPasswordAndTheSignInTokensReachNoLogFile) {
  fs::create_directories(root_ / "proxy");
  testbed::Tinyproxy proxy(root_ / "proxy", kProxyUser, kProxyPassword);
  ASSERT_NO_THROW(proxy.Start());
  // The package's download network answers by another name of the same
  // server, the only one the proxy is not bypassed for.
  ASSERT_NO_FATAL_FAILURE(
      LayOut({.editServices = testbed::EditRoutes("package_service", [](Json::Value& route) {
                route["cdn_host"] = "localhost";
              })}));
  // The elevated child meets the proxy, which the helper tool hands it: the
  // parent's sign-in stays off it.
  helper_.InstallHelperTool(
      root_ / "testbed/helper-tool/HelperTool",
      {.socket = root_ / "testbed/helper-tool.sock",
       .childEnvironment = {"https_proxy=" + proxy.url(), "no_proxy=127.0.0.1"},
       .endWith = getpid()});

  const pid_t pid = Start();
  // The prompt comes up (its Log in is the screen's one primary button) with
  // its user name field ready for the keyboard. The user types the account
  // and logs in with the return key, which reaches the page after the keys
  // before it, where a click could overtake them.
  ASSERT_TRUE(WaitForLog("messageFromNative: showProxyAlert")) << Diagnosis();
  ASSERT_TRUE(testbed::WaitForButton(display_.name(), testbed::ThePrimary)) << Diagnosis();
  ASSERT_TRUE(testsupport::TypeText(display_.name(),
                                    std::string(kProxyUser) + "\t" + kProxyPassword + "\n"));
  const int status = WaitForExit(pid);
  const std::string log = Log();
  ASSERT_EQ(status, 0) << testsupport::ReadFile(OutputPath()) << log;

  // The proxy refused the child's first request, which the parent's page
  // turned into its prompt; the account the user typed went to the child and
  // got the package through: one prompt was enough.
  EXPECT_EQ(testbed::CountOf(log, "messageFromNative: showProxyAlert"), 1u) << log;
  EXPECT_NE(log.find("Forwarding proxyAlertLoginButtonClicked to the elevated process"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Prompting for proxy credentials"), std::string::npos);
  const std::string proxyLog = testsupport::ReadFile(proxy.log_file());
  EXPECT_NE(proxyLog.find(R"(Established connection to host "localhost")"), std::string::npos)
      << proxyLog;
  const std::vector<Json::Value> requests = Requests();
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const Json::Value& request) {
    return request["path"].asString() == "/TalvoESD/RUVID/RUVID.zip";
  }));

  std::string deviceToken;
  Strings secrets = {kProxyPassword};
  TokensFromRequests(deviceToken, secrets);
  ASSERT_FALSE(deviceToken.empty());
  ASSERT_GE(secrets.size(), 2u) << "no access token was sent";
  secrets.push_back(deviceToken);

  const Strings files = LogFiles();
  for (const char* name : {"KEP.log", "DLM.log"}) {
    EXPECT_TRUE(std::any_of(files.begin(), files.end(), [&](const std::string& file) {
      return file.ends_with(name);
    })) << name;
  }
  EXPECT_TRUE(std::any_of(files.begin(), files.end(), [](const std::string& file) {
    return file.find("/KVL/") != std::string::npos;
  }));
  EXPECT_EQ(SecretsIn(files, secrets), Strings{});

  // The search would have caught one: a copy of the installer's log with
  // the proxy password in a line of its own is found among the logs and
  // named.
  const std::string planted = root_ / "planted/KEP.log";
  fs::create_directories(root_ / "planted");
  testsupport::WriteFile(
      planted, Log() + "proxy account " + kProxyUser + ":" + kProxyPassword + "\n" + Log());
  EXPECT_EQ(SecretsIn(LogFiles(), secrets),
            Strings{std::string(kProxyPassword) + " in " + planted});
}

}  // namespace
