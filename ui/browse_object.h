#pragma once

#include <string>

// The chooser of an installation location: the toolkit's folder chooser, and
// the checks a chosen folder must pass. Nothing in the installation workflow
// opens it; it is a service of the user interface.

// Decides what the chooser shows and accepts, and whether a folder can hold an
// installation.
class VDMOpenPanelDelegate {
 public:
  // The shared instance, made on first use and kept for the process's life.
  static VDMOpenPanelDelegate& sharedDelegate();
  static void finalize() {}

  // False for no path; otherwise true unless the path is a package (a bundle:
  // a folder "<X>.app" holding Contents/Info.plist).
  bool restrictFileOrPackage(const std::string& path) const;
  // The chooser neither shows nor accepts packages.
  bool panelShouldShowFilename(const std::string& path) const {
    return restrictFileOrPackage(path);
  }
  bool panelIsValidFilename(const std::string& path) const { return restrictFileOrPackage(path); }

  // True when the folder passes every check (the error text is left as it
  // was); otherwise false with the number of the first check it failed:
  //   "7" no path, no folder there, its facts cannot be read, or a package;
  //   "4" on a network volume (by type, or mounted from "host:path");
  //   "3" outside the console user's home on a volume that is removable, not
  //       the root file system or not writable (or whose facts are unknown);
  //   "6" on a read-only volume, or immutable itself;
  //   "5" on a case-sensitive volume where the host refuses those;
  //   "1" the mount point of its volume itself.
  bool isInstallableFile(const std::string& path, std::string& errorNumStr) const;
};

class BrowseObject {
 public:
  // Runs the chooser from `path` (else the applications folder) and keeps the
  // outcome below. A cancel leaves the start path, "0" and success.
  void browseCall(const std::string& path);

  bool succeeded() const { return succeeded_; }
  std::string outInstallPath() const { return outInstallPath_; }
  // The same path in canonical composition, for display.
  std::string outDisplayPath() const { return outDisplayPath_; }
  std::string outErrNumStr() const { return outErrNumStr_; }

 private:
  bool succeeded_ = false;
  std::string outInstallPath_;
  std::string outDisplayPath_;
  std::string outErrNumStr_;
};
