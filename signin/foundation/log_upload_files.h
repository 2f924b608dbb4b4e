#pragma once

#include <cstdint>
#include <string>

namespace talvo::kvl::internal {

// The log upload reads, posts and deletes files by name in a user's log
// folders, possibly as root: a name planted there could stand for a link to
// another file or for a pipe. These take only a regular file, opened
// read-only without following a link at the end of the path (and without
// blocking on a pipe), and judge it on its descriptor.

// The size of the regular file at `path`; false for anything else.
bool GetLogFileSize(const std::string& path, int64_t& size);
// The content of the regular file at `path` when it holds at most `limit`
// bytes; false (and `content` unchanged) otherwise, without reading more than
// `limit` + 1 bytes.
bool ReadLogFile(const std::string& path, int64_t limit, std::string& content);
// Removes the entry `path` names relative to its folder's descriptor (a link
// itself, never its target): true when it is gone.
bool RemoveLogFile(const std::string& path);

}  // namespace talvo::kvl::internal
