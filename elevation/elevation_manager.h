#pragma once

#include <string>

class CommBridge;

// Starts the maker's Install Helper from the elevated child and hands it over
// to the parent: the helper is found beside the installer's folder, else in
// the maker's common desktop folder, started with a fresh pipe of its own,
// authenticated over it and re-pointed to the pipe the parent chose. The
// child runs as root: a helper counts only where nobody but root can have
// placed it (platform/program_placement.h) and when the maker signed it, as
// the package-install library is checked; one that fails either is passed
// over.
class ElevationManager {
 public:
  // The helper's place below either candidate folder.
  static constexpr const char* kInstallHelperFolder = "ElevationManager";
  static constexpr const char* kInstallHelperName = "Talvo Installer";

  // Finds and starts the helper (without waiting for it), performs the
  // handshake on `bridge` over a new pipe, sends REINIT naming
  // `targetPipeName` and closes that pipe. True when the helper runs and
  // authenticated.
  static bool launchInstallHelper(CommBridge* bridge, const std::string& targetPipeName);
};
