#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace talvo::kvl::internal {

// Names the library and its utility helper (and whatever writes the sign-in
// flag files or places the routing marker) must agree on.
struct SharedLocationSettings {
  // The shared sign-in flag file, in the user's "Talvo" application-support
  // folder.
  std::string sharedFlagFileName = "KVLSignInState.flag";
  // The sandboxed sign-in flag file, in the app group's folder (none here).
  std::string sandboxedFlagFileName = "KVLSignInStateSandboxed.flag";
  // The maker's app group.
  std::string appGroup = "TALVO.com.talvo.kvl";
  // The machine-wide folder of the keychain routing marker; empty means the
  // maker's shared folder + "KVL".
  std::string configurationFolder;
};

SharedLocationSettings GetSharedLocationSettings();
void SetSharedLocationSettings(SharedLocationSettings settings);

// Creates or truncates the file (0600; a link at the path is refused) and
// writes `text`: 0, or 1 when it cannot be opened or written.
int32_t WriteStringToFile(const std::string& text, const std::string& path);

// The utility helper's executable: under the maker's shared folder in
// "Talvo Desktop Common/YTF", else in "Nelvo/Delvapp/Jw6". 0, or 1 with the
// path emptied when it is in neither.
int32_t GetKvluHelperPath(std::string& path);

// Appends the sign-in flag files to watch, the user's shared one first (its
// "Talvo" folder made when missing), the sandboxed one after it when there is
// one: 0, or 1 with nothing added.
int32_t GetSSOWatchPaths(std::vector<std::string>& paths);

// Whether something that is no folder stands at the routing marker's path
// ("KeychainRouteToKVLU.CONFIG" in the configuration folder). Asked afresh
// every time.
bool IsKeychainRoutedToKvlu();

}  // namespace talvo::kvl::internal
