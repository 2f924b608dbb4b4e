#pragma once

#include <string>
#include <vector>

#include "platform/unique_fd.h"

// Walks over folder trees that never follow a link inside the tree: every step
// is taken from the descriptor of the folder above (openat with O_NOFOLLOW,
// unlinkat, fstatat without following), so a link planted in a tree is removed,
// copied or listed as a link, never entered.
namespace NelvoUtils::FileTree {

// Opens the folder above `path` (following links, as the caller named it) and
// gives the last name (a trailing "/" ignored). Invalid, with `error` set, when
// the path names no item of its own ("/", ".", "..") or the folder cannot be opened.
platform::UniqueFd OpenParent(const std::string& path, std::string& name, std::string& error);

// Removes the item at `path` with everything below it; a link there is removed
// itself. On failure `error` describes the first problem (what could be
// removed is gone).
bool Remove(const std::string& path, std::string& error);
// The same, giving the errno of the first problem as well.
bool Remove(const std::string& path, std::string& error, int& errorNumber);

enum class CopyMode {
  kFresh,  // the destination must not exist
  kMerge,  // folders merge into existing ones; files and links replace what is there
};

// Copies `source` (a file, link or folder tree) to `destination`. Links are
// copied as links; times and extended attributes are kept; modes are kept
// without set-id and sticky bits, write for others, and write for the group
// unless the destination's folder belongs to a user. A root process gives
// everything it copies that folder's owner (root, or the console user in a
// home), never the source's. Device nodes, FIFOs and sockets are refused.
// With `followSourceLink`, a link at `source` itself is followed. A copy that
// fails (a refused item, an error) stops there and removes what it made; what
// a merge replaced stays replaced.
bool Copy(const std::string& source, const std::string& destination, CopyMode mode,
          bool followSourceLink, std::string& error);

struct Entry {
  std::string relative;  // below the listed folder
  bool folder = false;   // a folder, or a link to one
};

// The entries of `folder` in name order, each folder's contents after it.
// Recursive: every entry at every depth (links are listed, not entered).
// Otherwise: the top level's entries that are not folders.
std::vector<Entry> List(const std::string& folder, bool recursive);

// Whether two items hold the same contents: the same file, or files of the same
// bytes, links of the same target, folders of the same names whose entries hold
// the same contents. Links at `a` and `b` themselves are followed, links inside
// folders are compared as links and never entered.
bool ContentsEqual(const std::string& a, const std::string& b);

}  // namespace NelvoUtils::FileTree
