#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Writes all `size` bytes, going on after short writes and interruptions.
// False on the first failed write.
bool WriteAll(int fd, const void* data, size_t size);

// Reads the descriptor to its end, appending to `out`. False on a read error or
// when more than `maxBytes` would be read.
bool ReadAll(int fd, std::string& out, size_t maxBytes = SIZE_MAX);

// The whole file, when it is a regular file of at most `maxBytes`; `error`
// (when given) receives the reason otherwise.
std::optional<std::string> ReadWholeFile(const std::string& path, size_t maxBytes = SIZE_MAX,
                                         std::string* error = nullptr);

// The entry names of the folder open at `dirFd` ("." and ".." left out), in
// byte order. None when it cannot be listed.
std::optional<std::vector<std::string>> FolderNames(int dirFd);

// Writes all `length` bytes at the absolute offset (pwrite, retried after a
// short write or an interruption). False with errno set otherwise (EIO when
// the file takes no more).
bool WriteAllAt(int fd, const void* bytes, size_t length, uint64_t offset);

// Flushes the file's data to its device (fdatasync, retried after an
// interruption), so that what was written survives a power loss. False with
// errno set otherwise.
bool SyncData(int fd);

// Sees every positioned write (WriteAllAt) that succeeded with its bytes, and
// every data sync (SyncData) as it starts and once it succeeded, on the
// thread that made it, in the order made. Tests install one to show the order
// in which the download engine makes its bytes durable: a sync covers the
// writes seen before its start.
class FileIoObserver {
 public:
  virtual void wroteAt(int fd, uint64_t offset, const void* bytes, size_t length) = 0;
  virtual void syncStarting(int fd) = 0;
  virtual void synced(int fd) = 0;

 protected:
  ~FileIoObserver() = default;
};
// Null removes it. Set while no file helper runs.
void SetFileIoObserverForTesting(FileIoObserver* observer);

// Reads up to `length` bytes from the offset, stopping early only at the end
// of the file; `got` tells how many. False with errno set on a read error.
bool ReadAllAt(int fd, void* buffer, size_t length, uint64_t offset, size_t& got);

// Moves the file `from` to `to` and never replaces what is at `to`
// (renameat2 with RENAME_NOREPLACE; on a file system that cannot do that, a
// hard link to the new name and the old one removed). 0 or the errno.
int RenameNoReplace(const std::string& from, const std::string& to);

}  // namespace platform
