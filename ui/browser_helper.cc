/*
 * Opens a sign-on address in a named browser, falling back to the default one. The address must
 * first parse as http or https; then the name is looked up in a fixed table, the registered
 * application is resolved to an executable, and that is launched with the address as its argument.
 * An unknown name or a failed launch goes to the default browser, and each path reports its
 * outcome to both analytics services. The configured browser name is kept in one lazily made,
 * mutex-guarded object.
 */
#include "ui/browser_helper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>

#include "analytics_wrappers/event_names.h"
#include "analytics_wrappers/ingest_wrapper.h"
#include "analytics_wrappers/qev_wrapper.h"
#include "api/application_context.h"
#include "installer_log/installer_log.h"
#include "nelvoutils/file_utils.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/os_utils.h"
#include "nelvoutils/process_utils.h"
#include "platform/net/url.h"
#include "platform/text.h"

namespace {

constexpr const char* kClass = "BrowserHelper";

struct KnownBrowser {
  const char* name;
  const char* bundleId;
};

constexpr KnownBrowser kBrowsers[] = {
    {"chrome", "com.google.Chrome"},        {"firefox", "org.mozilla.firefox"},
    {"safari", "com.apple.Safari"},         {"opera", "com.operasoftware.Opera"},
    {"seamonkey", "org.mozilla.SeaMonkey"},
};

// The match is exact and the table is in lower case, so "Chrome" finds nothing; callers must pass
// a lowered name to have case ignored.
const KnownBrowser* FindBrowser(const std::string& name) {
  for (const KnownBrowser& browser : kBrowsers) {
    if (name == browser.name)
      return &browser;
  }
  return nullptr;
}

// The executable that starts the application: a bundle's own, or the path
// itself when the registry names an executable.
std::string ExecutableOf(const std::string& applicationPath) {
  struct stat st {};
  if (stat(applicationPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::string executable;
    // A bundle whose executable cannot be determined gives an empty string, not the folder's path,
    // which could not be run.
    return NelvoUtils::FileUtils::GetBundleExecutablePath(applicationPath, executable) ? executable
                                                                                       : "";
  }
  return applicationPath;
}

// For log lines only: parts are joined by single spaces without quoting, so the text is not fit to
// be run by a shell.
std::string Joined(const std::vector<std::string>& command) {
  std::string text;
  for (const std::string& part : command)
    text += (text.empty() ? "" : " ") + part;
  return text;
}

bool IsWebAddress(const std::string& url) {
  const std::optional<platform::net::Url> parsed = platform::net::Url::Parse(url);
  // An address that does not parse is refused like one with another scheme, such as "file".
  return parsed && (parsed->scheme == "http" || parsed->scheme == "https");
}

// Guards the creation and reset of g_info, not the use of the object after getInstance has
// returned.
std::mutex g_infoMutex;
std::unique_ptr<WebSSOBrowserInfo> g_info;

}  // namespace

// The lowered name is computed from the member, not from the moved-from parameter, so browserName_
// must be declared before lowerCaseBrowserName_ in the class.
WebSSOBrowserInfo::WebSSOBrowserInfo(std::string browserName)
    : browserName_(std::move(browserName)),
      lowerCaseBrowserName_(platform::AsciiLower(browserName_)) {}

// The name is read from the configuration once, on the first call. If no application context
// exists at that moment, the empty name stays until a reset.
const WebSSOBrowserInfo& WebSSOBrowserInfo::getInstance() {
  std::lock_guard lock(g_infoMutex);
  if (!g_info) {
    IApplicationContext* context = IApplicationContext::getInstance();
    g_info = std::make_unique<WebSSOBrowserInfo>(context ? context->config.getBrowser() : "");
  }
  return *g_info;
}

// Destroys the object, so references handed out earlier by getInstance dangle; the next call reads
// the configuration again.
void WebSSOBrowserInfo::resetForTesting() {
  std::lock_guard lock(g_infoMutex);
  g_info.reset();
}

namespace BrowserHelper {

// The error text is written only on failure, and tells a name outside the table from a known
// browser with no registered application.
bool isBrowserInstalled(const WebSSOBrowserInfo& info, std::string& error) {
  const KnownBrowser* browser = FindBrowser(info.lowerCaseBrowserName());
  if (browser == nullptr) {
    error = "browser-not-supported";
    return false;
  }
  std::string path;
  if (!NelvoUtils::FileUtils::GetApplicationPathForBundleId(browser->bundleId, path) ||
      path.empty()) {
    error = "browser-not-installed";
    return false;
  }
  return true;
}

bool getBrowserLaunchCommand(const std::string& browserName, const std::string& url,
                             std::vector<std::string>& command) {
  const KnownBrowser* browser = FindBrowser(browserName);
  if (browser == nullptr)
    return false;
  std::string path;
  std::string executable;
  if (NelvoUtils::FileUtils::GetApplicationPathForBundleId(browser->bundleId, path))
    executable = ExecutableOf(path);
  // True means only that the name is known: without a registered application the first element is
  // empty and the command still has two elements.
  command = {executable, url};
  return true;
}

}  // namespace BrowserHelper

bool openUrlInExternalBrowser(const std::string& browserName, const std::string& url) {
  QEVWrapper::EventParams qevParams = {{"webSSOBrowser", browserName}};
  const IngestWrapper::EventParams ingestParams = {{"consumer.name", browserName}};
  // Sends one outcome to both services under the same event name, each with its own parameter key
  // for the browser. The value tells what the address was handed to.
  auto sendEvents = [&](const char* event, const char* value) {
    QEVWrapper::getInstance()->sendServiceEventWithParams(event, qevParams);
    IngestWrapper::getInstance()->sendEvent(event, "SSO", "render", "system-browser", value,
                                            ingestParams);
  };

  // Comes before any launch, so a refused address reaches neither the named browser nor the
  // default one.
  if (!IsWebAddress(url)) {
    sendEvents(EventName::kWebSSOOpenBrowserUnidentified, "default-system-browser");
    InstallerLog(nelvo::kLogError, kClass,
                 "Refused to open a sign-on URL that is not http or https: %s", url.c_str());
    return true;
  }

  std::vector<std::string> command;
  if (!BrowserHelper::getBrowserLaunchCommand(browserName, url, command)) {
    sendEvents(EventName::kWebSSOOpenBrowserUnidentified, "default-system-browser");
    InstallerLog(nelvo::kLogInfo, kClass, "Browser %s unidentified. Opening URL in default browser",
                 browserName.c_str());
    OpenURLInDefaultBrowser(url, false);
    return true;
  }

  InstallerLog(nelvo::kLogInfo, kClass, "Browser identified. Command is %s",
               Joined(command).c_str());
  // The browser belongs to the user at the console: a root process starts it
  // as that user, with every id dropped, and nothing without one.
  int64_t errorCode = 0;
  int64_t exitStatus = 0;
  // The executable is passed separately, so the arguments are what follows it, here just the
  // address. The command holds two elements whenever the lookup succeeded, which keeps begin() + 1
  // valid.
  const std::vector<std::string> arguments(command.begin() + 1, command.end());
  const bool started =
      geteuid() == 0 ? ProcessUtils::LaunchProcessDeElevated(command[0], arguments, errorCode,
                                                             false, exitStatus, false, nullptr)
                     : ProcessUtils::LaunchProcess(command[0], arguments, errorCode, false,
                                                   exitStatus, false, nullptr);
  if (started) {
    sendEvents(EventName::kWebSSOOpenBrowserSuccess, "browser");
    return true;
  }
  sendEvents(EventName::kWebSSOOpenBrowserFallback, "system-browser");
  // The 64-bit code is narrowed to int because the format reads it with %d.
  InstallerLog(nelvo::kLogError, kClass,
               "Command %s failed with return code %d. Opening URL in default browser",
               Joined(command).c_str(), static_cast<int>(errorCode));
  OpenURLInDefaultBrowser(url, false);
  return true;
}
