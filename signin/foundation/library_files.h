#pragma once

#include <string>

#include "platform/unique_fd.h"

namespace talvo::kvl::internal {

// The library's own files (log files, their rolled copies, the log control
// file) live in the user's folders and may be written by a root process, so
// they are opened without following a link and only when they are plain
// files with one name.

enum class LibraryFileMode {
  kAppend,    // made when missing, else appended to (read and write)
  kTruncate,  // made when missing, else emptied
  kNew,       // made; an existing item at the path is refused
};

// A new file is 0600 and, from a root process, handed to the console user
// through its descriptor. Invalid when the path holds a link, something that
// is no regular file, or a file with more than one name.
platform::UniqueFd OpenLibraryFile(const std::string& path, LibraryFileMode mode);

// Reads a plain file (no link followed) of at most 1 MiB; false otherwise.
bool ReadLibraryFile(const std::string& path, std::string& content);

}  // namespace talvo::kvl::internal
