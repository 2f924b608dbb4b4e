#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "installer_helpers/component_name.h"

// The browser the configuration names for signing on in the user's own
// browser (the configuration key "browser", as written there, and its lower-
// case form). One per process, made on first use from the run's
// configuration and kept for the run.
class WebSSOBrowserInfo {
 public:
  explicit WebSSOBrowserInfo(std::string browserName);

  // Made on first use (from any thread) from the installed context's
  // configuration; an empty name without a context.
  static const WebSSOBrowserInfo& getInstance();
  // Test-only: the next getInstance reads the configuration again.
  static void resetForTesting();

  const std::string& browserName() const { return browserName_; }
  const std::string& lowerCaseBrowserName() const { return lowerCaseBrowserName_; }

 private:
  std::string browserName_;
  std::string lowerCaseBrowserName_;
};

// The browsers the installer knows by name ("chrome", "firefox", "safari",
// "opera", "seamonkey"), each with its application identifier, looked up in
// the host's application registry.
namespace BrowserHelper {

// The lower-case name is one of the known browsers and its application is
// installed. Otherwise false, with `error` "browser-not-supported" or
// "browser-not-installed".
bool isBrowserInstalled(const WebSSOBrowserInfo& info, std::string& error);

// For a known browser name (matched exactly, case and all): the program's
// argument vector, the browser's executable and then the URL as its only
// argument, and true. The executable is empty when the browser is not
// installed (starting it then fails). False for any other name.
bool getBrowserLaunchCommand(const std::string& browserName, const std::string& url,
                             std::vector<std::string>& command);

}  // namespace BrowserHelper

// Opens the sign-on URL in the named browser, as the console user and without
// waiting for it; an unknown name or a browser that cannot be started opens it
// in the default browser instead, each way with its hosted and ingest events
// (the browser's name as "webSSOBrowser" and "consumer.name"). A URL that is
// not http or https opens nowhere: as a program's argument it could become an
// option. Always true.
bool openUrlInExternalBrowser(const std::string& browserName, const std::string& url);
