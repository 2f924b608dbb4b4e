#pragma once

#include <sys/time.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "nelvoutils/logger.h"

// The helpers the file log target rests on: time of day and date texts,
// message formatting, the console user's home and log folder, path texts,
// file tests and sizes, and the plain copy of one file into another. None of
// them logs (the target calls them while it holds its write lock). Unless
// said otherwise they answer true on success and change their out arguments
// only then.
namespace nelvo {

bool GetCurrentTimeOfDay(struct timeval& time);

// The local date of now plus `dayOffset` days, "%Y-%m-%d".
bool GetDateString(std::string& text, int dayOffset);
// The local date and time of now, "%Y-%m-%d %H-%M-%S".
bool GetDateTimeString(std::string& text);

// With `args`, vsnprintf into the buffer with size - 1 (so at most size - 2
// characters) and its result; without, nothing is written and the result is 0.
int FormatLogMessage(char* buffer, size_t size, const char* format, va_list* args)
    NELVO_PRINTF(3, 0);

// The console user's home (known folder 9), looked up under the console-user
// guard.
bool GetConsoleUserHome(std::string& path);
// The user's log folder (known folder 41), made 0700 and handed to the user
// when missing.
bool GetConsoleUserLogsFolder(std::string& path);
// The same for the console user looked up by name (known folder 10).
bool GetUserLogsFolderByName(std::string& path);
// Makes `folder` and its missing parents for logs: inside the folder owner's
// home one component at a time from the home's descriptor, links refused, new
// folders 0700 and handed to that user; elsewhere as the process may. True
// when it is a folder afterwards.
bool CreateLogFolder(const std::string& folder);

// Path texts: a trailing "/" is dropped, runs of "/" count as one, an
// extension's "." never starts a component, and the parent of a bare name is "".
bool ReplacePathExtension(std::string& path, const std::string& extension);
bool AppendPathExtension(std::string& path, const std::string& extension);
bool DeletePathExtension(std::string& path);
bool AppendPathComponentString(std::string& path, const std::string& component);
bool DeleteLastPathComponent(std::string& path);
// The text after the last "." anywhere in the path; false without one.
bool GetPathExtension(const std::string& path, std::string& extension);
// The POSIX base name; `name` is emptied first.
bool GetLastPathComponent(const std::string& path, std::string& name);
bool IsBareFileName(const std::string& name);

// An item exists there and is not a folder (links followed).
bool IsRegularFileAtPath(const std::string& path);
bool IsFolderAtPath(const std::string& path);
bool CreateFolderWithParents(const std::string& path);
// The item's own size (a link is not followed).
bool GetFileSizeAtPath(const std::string& path, int64_t& size);
// Always true; zeros when the version cannot be read.
bool GetOSVersionNumbers(int& major, int& minor, int& patch);

// Copies the regular file `source` into `destination` (created 0600 and, for
// root, given the source's owner; an existing one is truncated), 4096 bytes at
// a time. Unless `skipLinkCheck`, a link at the destination is removed first
// (its target untouched) and a linked folder above it or a destination with
// several hard links refuses the copy. Every write, the final size and the
// close are checked: a short copy is a failure. A destination that is not a
// regular file is refused.
bool CopyFileContents(const std::string& source, const std::string& destination,
                      bool skipLinkCheck);
// The same from the start of the regular file open at `sourceFd` (read with
// pread, so the descriptor's offset stays as it is).
bool CopyDescriptorContents(int sourceFd, const std::string& destination, bool skipLinkCheck);

}  // namespace nelvo
