#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/path_text.h"

namespace talvo::kvl::internal {

// Paths are UTF-8 byte strings. The path operations follow the usual rules of
// path strings: a trailing "/" does not start a new component, "/" is the
// root, and an extension is the text after the last "." of the last component
// unless that "." starts the component. Outputs marked in/out are replaced on
// success and left as they were on failure. None of these logs.

using platform::AppendPathComponent;
using platform::AppendPathExtension;
using platform::ChangePathExtension;
using platform::GetBaseName;
using platform::GetPathExtension;
using platform::IsBareFileName;
using platform::StripLastPathComponent;
using platform::StripPathExtension;

bool IsFile(const std::string& path);
bool IsFolder(const std::string& path);
// Makes the folder and its missing parents (0755 before the umask); true when
// it exists as a folder afterwards.
bool CreateFolder(const std::string& path);
bool GetFileSize(const std::string& path, int64_t& size);
bool GetFileModificationTime(const std::string& path, int64_t& seconds);
// The same in nanoseconds since 1970.
bool GetFileModificationTimeNs(const std::string& path, int64_t& nanoseconds);
// Appends the whole file to `content`.
bool ReadFileToString(const std::string& path, std::string& content);
// Appends the whole file to `content` and gives its modification time in
// nanoseconds since 1970, both from one open descriptor: a file replaced
// meanwhile never pairs one version's content with another's time. The time
// is taken before the bytes, so a write in place during the read can only
// date newer content older, never older content newer.
bool ReadFileWithModificationTimeNs(const std::string& path, std::string& content,
                                    int64_t& nanoseconds);
// Creates or truncates the file (0644 before the umask) and writes `content`;
// false when it cannot be opened or any write, the final flush included,
// fails.
bool WriteTextFile(const std::string& path, const std::string& content);
// Copies the source's bytes into the destination (created or truncated; a new
// one gets the source's permissions, never writable by others); false when
// either cannot be opened or any read or write, the final flush included,
// fails.
bool CopyFileContents(const std::string& source, const std::string& destination);
bool RemoveFile(const std::string& path);
// Appends the names of the folder's regular files; true also when the folder
// cannot be read.
bool ListFilesInFolder(const std::string& folder, std::vector<std::string>& names);

// Replaces `line` by the first line of the file, read only when it is a
// regular file (no link followed) owned by root or this process's user and not
// writable by others, of at most 4 KiB; false, `line` untouched, otherwise.
bool ReadTrustedFileLine(const std::string& path, std::string& line);

// ReadTrustedFileLine of the named file in the temporary folder "/tmp/" (the
// name takes the machine-wide prefix).
bool ReadTempFileLine(const std::string& name, std::string& line);

}  // namespace talvo::kvl::internal
