#pragma once

#include <optional>
#include <string>

namespace platform {

// Where the application bundle with a bundle identifier is installed. The
// registered table is asked first; then a default table of the browsers, which
// this platform installs as executables rather than bundles (google-chrome,
// firefox or firefox-esr, opera, seamonkey under ROOT/usr/bin; an entry counts
// only when its file exists, and the path is that executable); then the *.app bundles under
// ROOT/opt (links not followed, bundles not entered, in name order) whose Contents/Info.plist names
// the identifier as CFBundleIdentifier. None when no bundle has it.
std::optional<std::string> ApplicationPathForBundleId(const std::string& bundleId);

// The registered table: applications installed elsewhere than under ROOT/opt.
void RegisterApplication(const std::string& bundleId, const std::string& bundlePath);
void ClearRegisteredApplications();

}  // namespace platform
