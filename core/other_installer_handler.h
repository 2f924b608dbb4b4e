#pragma once

// Deals with a second copy of the installer started beside this one; made by the application
// context on first use. The core calls none of its operations yet; the second-instance handling
// fills it in.
class OtherInstallerHandler {
 public:
  OtherInstallerHandler() = default;
  virtual ~OtherInstallerHandler();
  OtherInstallerHandler(const OtherInstallerHandler&) = delete;
  OtherInstallerHandler& operator=(const OtherInstallerHandler&) = delete;
};
