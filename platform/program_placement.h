#pragma once

#include <string>

namespace platform {

// Why the program at `path` may not be started by this process, empty when it
// may. A program is started only when nobody but root and this process's user
// can have placed or replaced it: the file and every folder above it, up to
// and including the system root (`Root()`; "/" for a path outside it), must
// be what they say (a regular file, folders), not links, owned by root or by
// the effective user, and writable by neither group nor others. `path` must be
// absolute, without "." or ".." components.
std::string UntrustedProgramReason(const std::string& path);

// The same for a folder: the folder itself (not a link) and every folder
// above it.
std::string UntrustedFolderReason(const std::string& path);

}  // namespace platform
