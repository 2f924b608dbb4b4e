#pragma once

#include <string>

// At the end of a run the installer copies its bundle into a folder of its own
// under the temporary folder and starts that copy in clean-up mode, which
// deletes the copy's folder once it is done. The folder is marked when it is
// made, so that the clean-up deletes nothing but such a copy: never the folder
// the user keeps the installer in.

// Marks `folder` (the new folder under the temporary folder, named by a UUID)
// as holding a temporary copy of the installer. False when the marker cannot
// be written.
bool markTemporaryCopyFolder(const std::string& folder);

// Whether `folder` holds a temporary copy of the installer named `bundleName`:
// directly under the temporary folder, named by a UUID, a real folder owned by
// this process's user, holding that bundle and the marker written for it.
bool isMarkedTemporaryCopyFolder(const std::string& folder, const std::string& bundleName);
