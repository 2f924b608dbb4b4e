#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Button sets of an error dialog (the page draws them).
enum ErrorButtonSet : int32_t {
  BUTTONS_QUIT = 0,
  BUTTONS_RETRY_QUIT = 1,
  BUTTONS_CONTINUE_QUIT = 2,
  BUTTONS_SYSTEM_REQUIREMENTS_QUIT = 3,
  BUTTONS_QUIT_INSTALL_CLIENT = 4,
  BUTTONS_DOWNLOAD_QUIT = 5,
  BUTTONS_CONTINUE = 6,
};

// Kinds of error, shown as the display code's letter.
enum ErrorKind : int32_t {
  ERROR_KIND_WORKFLOW = 1,         // "P": the workflow's own and the install library's
  ERROR_KIND_PRODUCT_INSTALL = 2,  // "C": product installs of the desktop service
  ERROR_KIND_FRAMEWORK = 3,        // "K": the installer framework's checks
};

// "P", "C", "K", or empty for any other kind.
std::string ErrorKindLetter(int32_t kind);

// What the run knows when it chooses a dialog.
struct ErrorFacts {
  bool tmpAccessible = true;      // asked only for codes 1 and 81
  int32_t networkState = 1;       // the cached network state, for 206 (1 online)
  bool esdDesktopClient = false;  // ESD source and the desktop client's own installer (21)
  std::string esdVersion;         // the pre-delivered application's version (21)
};

// What an error code shows.
struct ErrorDialog {
  std::string messageKey;
  std::string titleKey;  // empty: the page's default title
  std::vector<std::string> fixes;
  std::string codeText;  // the display number; empty stores no display code
  int32_t kind = ERROR_KIND_WORKFLOW;
  std::string parameter;
  // The temporary folder is unusable: the detail is set from its permissions.
  bool temporaryFolderBroken = false;
};

// The display code is the kind letter and the number, kept in the shared
// record's error-code text while its numeric code reads 0. Codes 1 and 81 with
// an unusable temporary folder become K702 (the folders' permissions as
// detail); 21 stores no display code; 206 depends on the network state. The
// workflow itself adds: a silent run prints the code and terminates; 212 with
// retry only prompts for proxy credentials; on the sign-in screens a network
// failure is retried three times, a second apart, before 206.
ErrorDialog DescribeError(int32_t code, const ErrorFacts& facts);

// The message key and fixes of error 206 for a network state.
void NetworkErrorKey(int32_t networkState, std::string& messageKey,
                     std::vector<std::string>& fixes);

// Error codes the workflow raises itself.
namespace InstallerErrorCode {
constexpr int32_t kGeneric = 1;
constexpr int32_t kIncompatibleSystem = 21;
constexpr int32_t kCaseSensitiveVolume = 22;
constexpr int32_t kInvalidArchitecture = 25;
constexpr int32_t kFileCorrupted = 42;
constexpr int32_t kFileCopyError = 43;
constexpr int32_t kFileCreateError = 44;
constexpr int32_t kCorruptedApplicationXml = 48;
constexpr int32_t kQFXValidationFailure = 72;
constexpr int32_t kAnotherInstallerRunning = 81;
constexpr int32_t kKozRunning = 82;
constexpr int32_t kNetwork = 206;
constexpr int32_t kProxy = 212;
}  // namespace InstallerErrorCode
