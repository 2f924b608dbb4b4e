#pragma once

#include <optional>
#include <string>

// A root process started from files another user can change (the elevated
// child runs the bundle the user started) reads its settings and trust
// anchors from a copy of its own: made once, at its start, where only root
// can write, so nothing changed in the original afterwards reaches it.
namespace platform {

// Why the settings in `folder` may have been written by someone other than
// root: the folder (an absolute path without "." or ".."), every folder above
// it up to the system root (Root(); "/" for a path outside it) and every
// regular file directly in it must be owned by root and writable by neither
// group nor others, and nothing in it may be a link. Empty when only root can
// have written them.
std::string UntrustedResourcesReason(const std::string& folder);

// Copies the regular files directly in `folder` (subfolders are left out;
// nothing is read through a link; at most 64 files of at most 4 MiB each)
// into a new folder under `parent` that only root can enter, each 0600. A
// missing `folder` gives an empty copy. The copy's path, or none with `error`
// (when given) set and nothing left behind.
std::optional<std::string> CopyResourcesPrivately(const std::string& folder,
                                                  const std::string& parent,
                                                  std::string* error = nullptr);

}  // namespace platform
