#pragma once

#include <cstdint>
#include <string>

namespace NelvoUtils {

// Numeric names of the folders the system works in, 0 to 45.
using KnownFolderId = uint32_t;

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
