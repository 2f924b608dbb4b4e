#pragma once

#include <cstdint>
#include <string>

namespace NelvoUtils {

// Numeric names of the folders the system works in, 0 to 45.
using KnownFolderId = uint32_t;

// The ids the installer uses (the numbers are part of the interface).
namespace KnownFolder {
constexpr KnownFolderId kHome = 9;                     // the console user's home
constexpr KnownFolderId kHomeByName = 10;              // the same, looked up by the user's name
constexpr KnownFolderId kUserApplicationSupport = 13;  // the user's application support
constexpr KnownFolderId kTemporary = 18;               // "/tmp"
constexpr KnownFolderId kRunningBundle = 19;           // <X>.app, else the executable
constexpr KnownFolderId kRunningBundleFolder = 20;     // the folder holding it
constexpr KnownFolderId kMachineMakerFolder = 21;      // application support (local) + /Talvo
constexpr KnownFolderId kUserMakerFolder = 24;         // application support (user) + /Talvo
constexpr KnownFolderId kUserFrameworkFolder = 27;     // the user's maker folder + /Nelvo
constexpr KnownFolderId kDesktopCommonFolder = 35;     // the maker's common desktop folder
constexpr KnownFolderId kFamilyUtilitiesFolder = 37;   // applications + /Utilities/Talvo Vandry/
constexpr KnownFolderId kUserLogs = 41;                // the user's log folder
}  // namespace KnownFolder

// Resolves a known folder. False for the ids without a folder (1, 4 to 8, 12,
// 15, 46 and above) and when the base folder cannot be had or made; the path is
// then left as it was. A resolved path has no trailing slash unless the folder's
// suffix ends with one (17, 29, 37, 38).
bool GetKnownFolderPath(KnownFolderId id, std::string& path);

// Resolves a known folder and makes it, with its missing parents, when it is
// missing. `setPermissions` goes to the recursive creation (0775, the owner of
// the nearest existing folder). The user's own maker folders (24 and 27) are
// made from the home's descriptor and handed to the user instead; with
// `setPermissions` a new one gets 0755 and the console user as owner.
bool CreateKnownFolder(KnownFolderId id, std::string& path, bool setPermissions);

}  // namespace NelvoUtils
