/*
 * Maps a numeric error code and a few facts about the run to what the error dialog shows: message
 * key, title key, fixes, display number and kind. DescribeError fills a fresh record in one chain
 * of tests where the first match wins, after a check for an unusable temporary folder that takes
 * precedence. It uses NetworkErrorKey for the network case and keeps no state, so the same code
 * and facts give the same dialog.
 */
#include "api/records/installer_errors.h"

#include <initializer_list>

namespace {

const char* const kGenericTitle = "vdq.error.info.generic.title";

bool OneOf(int32_t code, std::initializer_list<int32_t> codes) {
  for (int32_t c : codes) {
    if (c == code)
      return true;
  }
  return false;
}

}  // namespace

std::string ErrorKindLetter(int32_t kind) {
  switch (kind) {
    case ERROR_KIND_WORKFLOW:
      return "P";
    case ERROR_KIND_PRODUCT_INSTALL:
      return "C";
    case ERROR_KIND_FRAMEWORK:
      return "K";
    default:
      return "";
  }
}

// Overwrites the message key but appends to `fixes`, so a caller that wants only these fixes
// passes an empty list. Every state other than 1 counts as having no network.
void NetworkErrorKey(int32_t networkState, std::string& messageKey,
                     std::vector<std::string>& fixes) {
  if (networkState == 1) {
    messageKey = "vdq.error.generic.serverUnreachable";
    fixes.push_back("checkFirewall");
    fixes.push_back("disableAntivirus");
  } else {
    messageKey = "vdq.error.generic.networkUnavailable";
    fixes.push_back("checkNetwork");
  }
}

ErrorDialog DescribeError(int32_t code, const ErrorFacts& facts) {
  ErrorDialog d;
  d.codeText = std::to_string(code);
  // Replaces key, title and fixes together, so leaving the fixes out empties the list. The kind,
  // number and parameter stay as they are.
  auto set = [&d](const char* key, const char* title, std::vector<std::string> fixes = {}) {
    d.messageKey = key;
    d.titleKey = title;
    d.fixes = std::move(fixes);
  };

  // Has to come before the chain, which has branches of its own for 1 and 81. Code 81 with an
  // unusable folder returns here as 702 of kind "K"; with a usable one it reaches the dialog about
  // another running installer.
  if ((code == 1 || code == 81) && !facts.tmpAccessible) {
    set("vdq.error.install.fileExtraction", kGenericTitle, {"runDiskUtility", "restartMachine"});
    d.codeText = "702";
    d.kind = ERROR_KIND_FRAMEWORK;
    d.temporaryFolderBroken = true;
    return d;
  }

  if (code == 1) {
    set("vdq.error.init.generic", kGenericTitle);
  } else if (OneOf(code, {4, 72, 73, 203, 214})) {
    set("vdq.error.download.failedWJD", "");
  } else if (code == 21) {
    if (facts.esdDesktopClient) {
      set("vdq.error.init.compatibility.esd", "");
      d.parameter = facts.esdVersion;
    } else {
      set("vdq.error.init.compatibility.generic", "");
    }
    // Removes the number set at the top, for both variants of 21.
    d.codeText.clear();
  } else if (code == 22) {
    set("vdq.error.init.caseSensitiveVolume", "");
  } else if (code == 23) {
    set("vdq.error.install.lowDiskSpace", "");
  } else if (code == 24) {
    set("vdq.error.install.adminPrivilege", "");
  } else if (code == 25) {
    set("vdq.error.install.invalidArchitecture.mac", "vdq.error.product.noProgress.title");
  } else if (OneOf(code, {41, 47})) {
    set("vdq.error.install.fileAccess", "");
  } else if (OneOf(code, {42, 45, 46, 48, 49})) {
    set("vdq.error.install.fileExtraction", kGenericTitle, {"disableAntivirus", "quitAndRestart"});
  } else if (code == 43) {
    set("vdq.error.install.fileCopy", "");
  } else if (code == 44) {
    set("vdq.error.install.fileCreate", "");
  } else if (OneOf(code, {50, 61, 62, 63, 64})) {
    set("vdq.error.install.fileBackup", kGenericTitle);
  } else if (code == 71) {
    set("vdq.error.init.networkPath", "");
  } else if (code == 81) {
    set("vdq.error.init.anotherInstallerRunning", "vdq.error.anotherInstallerRunning.title",
        {"mac.openActivityMonitor", "restartMachine"});
  } else if (OneOf(code, {82, 83})) {
    set("vdq.error.install.kozRunning", "");
  } else if (OneOf(code, {84, 85})) {
    set("vdq.error.install.notifierRunning", "");
  } else if (code == 86) {
    set("vdq.error.install.vddRunning", "");
  } else if (code == 87) {
    set("vdq.error.init.anotherMSIRunning", "vdq.error.init.anotherMSIRunning.title",
        {"mac.openActivityMonitor", "restartMachine"});
  } else if (code == 88) {
    set("vdq.error.install.browserPluginLoaded", "");
  } else if (code == 201) {
    set("vdq.error.install.downloadStatus", kGenericTitle);
  } else if (code == 202) {
    set("vdq.error.download.extraction", "");
  } else if (code == 204) {
    set("vdq.error.download.fileAccess", "");
  } else if (code == 205) {
    set("vdq.error.download.validation", "");
  } else if (code == 206) {
    // Fills the dialog directly, without `set`; the fixes are still empty here, so the append is
    // exact.
    NetworkErrorKey(facts.networkState, d.messageKey, d.fixes);
    // Derived from the key just chosen, so it must follow the call: offline it is
    // "vdq.error.generic.networkUnavailable.title".
    d.titleKey = d.messageKey + ".title";
  } else if (code == 207) {
    set("vdq.error.download.serverUnresponsive", "");
  } else if (code == 208) {
    set("vdq.error.download.lowDiskSpace", "");
  } else if (code == 209) {
    set("vdq.error.download.permision", "");
  } else if (OneOf(code, {210, 211, 213})) {
    set("vdq.error.download.generic", "");
  } else if (code == 212) {
    set("vdq.error.download.proxy", "");  // with retry the proxy prompt shows instead
  } else {
    set("vdq.error.generic", "");
  }
  // An unlisted code gets the generic message but keeps its number: 999 shows as "999" of kind
  // "P".
  return d;
}
