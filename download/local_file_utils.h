#pragma once

#include <cstdint>
#include <string>

// How the download engine touches the local file system. Paths are UTF-8;
// error codes are the engine's numbers (engineErrorNumber): 13 permission,
// 514 invalid name, 10020 no room, otherwise the BSD errno.
namespace dle {

// An empty file at the path; an existing file is emptied. A link at the path is
// refused, never written through.
bool createLocalFile(const std::string& path, uint64_t& errorCode);

// Sets the length of an existing file (zero bytes appended, or cut). True when
// no file is there. On failure the file is deleted and the code is 10020 when
// the volume has no room for `length`, else 10030.
bool extendFileSize(const std::string& path, uint64_t& errorCode, uint64_t length);

// Removes the file or folder; true when nothing is there (the code untouched).
// An empty path gives -80.
bool deleteFile(const std::string& path, uint64_t& errorCode);

// Whether anything (a link included) is at the path.
bool fileExists(const std::string& path);
bool directoryExists(const std::string& path);

// Makes the folder with its missing parents.
bool createDirectory(const std::string& path, uint64_t& errorCode);

// Removes the folder with its contents, never following a link inside it.
bool removeDirectory(const std::string& path, uint64_t& errorCode);

// Moves the file at `oldPath` to `newPath`; never replaces what is there.
bool renameFile(const std::string& newPath, const std::string& oldPath, uint64_t& errorCode);

// The bytes as the whole content of the file, written aside and moved into place.
bool writeDataToFile(const std::string& path, const std::string& bytes);

// Room left under the effective user's quota on the volume holding `path`:
// 1 a quota applies (`available` set), 0 none applies, -1 it cannot be read.
int util_GetQuotaSize(const std::string& path, uint64_t& available);

// Whether the user's quota (if any) and the volume's free space both exceed
// `needed` bytes. An unreadable quota or an unexaminable path answers false.
bool hasEnoughSpace(const std::string& path, uint64_t needed);

// 10020 when there is not enough room for `needed` bytes, else 10030.
uint64_t fileErrorCodeForPath(const std::string& path, uint64_t needed);

// The home of the console user, else of the effective user. Always true.
bool getConsoleUserHomeFolder(std::string& path);

// Exactly `length` characters as an unsigned decimal (wrapping modulo 2^64);
// any other character gives 0 and false. Length 0 gives 0 and true.
bool parseDecimal(const char* text, uint64_t length, uint64_t& value);

// The leading signed 32-bit decimal of the text (0 when none), widened with its
// sign: "-1" gives 2^64 - 1.
void parseInteger(const char* text, uint64_t& value);

bool sizeToText(uint64_t value, std::string& text);
bool copyText(const std::string& source, std::string& target);

}  // namespace dle
