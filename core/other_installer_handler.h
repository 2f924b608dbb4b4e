#pragma once

#include <cstdint>

// Deals with a second copy of the installer started beside this one; made by the application
// context on first use. Until the second-instance handling fills it in, its operations report
// that they are not available.
class OtherInstallerHandler {
 public:
  OtherInstallerHandler() = default;
  virtual ~OtherInstallerHandler();
  OtherInstallerHandler(const OtherInstallerHandler&) = delete;
  OtherInstallerHandler& operator=(const OtherInstallerHandler&) = delete;

  // Mode 0: this copy holds the bootstrapper lock and listens for later copies. Mode 1: another
  // copy holds it; this one hands the user over to it.
  virtual void start(int32_t mode);
};
