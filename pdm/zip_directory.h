#pragma once

#include <cstdint>
#include <string>

namespace talvo {
namespace PackageDownloadManager {

// Where the central directory of the zip archive at `path` starts, as its end
// record says (the ZIP64 end record when the plain one defers to it). False
// when no end record is found or any offset or size it gives does not fit in
// the file.
bool ReadCentralDirectoryOffset(const std::string& path, uint64_t& offset);
// The same for the archive open at `fd`.
bool ReadCentralDirectoryOffset(int fd, uint64_t& offset);

// The local-header offset of the entry whose central-directory record starts
// at `recordAt` in the archive open at `fd` (the ZIP64 extra field is read when
// the record defers to it). False when the record is unreadable or the offset
// lies beyond the record.
bool ReadLocalHeaderOffset(int fd, uint64_t recordAt, uint64_t& offset);

}  // namespace PackageDownloadManager
}  // namespace talvo
