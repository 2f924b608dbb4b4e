/*
 * Walks from a program or folder up to the system root and returns the first problem met, empty
 * when there is none. The path is vetted as text first; then each item is examined on disk, the
 * given one as a file or folder as asked and the ones above as folders. An item that cannot be
 * examined counts as a problem.
 */
#include "platform/program_placement.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/host_root.h"
#include "platform/path_text.h"

namespace platform {
namespace {

// What is wrong with one item of the chain, empty when nothing is.
std::string ItemProblem(const std::string& path, bool folder) {
  struct stat st {};
  // lstat does not follow links, which is what lets the next test see one.
  if (lstat(path.c_str(), &st) != 0)
    return path + " cannot be read";
  if (S_ISLNK(st.st_mode))
    return path + " is a link";
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
    return path + (folder ? " is no folder" : " is no regular file");
  if (st.st_uid != 0 && st.st_uid != geteuid())
    return path + " belongs to user " + std::to_string(st.st_uid);
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return path + " is writable by others";
  return {};
}

bool IsUnder(const std::string& path, const std::string& folder) {
  // The added slash keeps "/srv2" from counting as under "/srv".
  return folder == "/" || path == folder || path.compare(0, folder.size() + 1, folder + "/") == 0;
}

std::string UntrustedItemReason(const std::string& path, bool folder) {
  if (path.empty() || path[0] != '/')
    return "\"" + path + "\" is no absolute path";
  std::string current = StandardizedPath(path);
  // ".." must be refused here because the walk below only cuts text and would visit the wrong
  // parents.
  for (size_t start = 1; start < current.size();) {
    const size_t end = std::min(current.find('/', start), current.size());
    const std::string component = current.substr(start, end - start);
    if (component == "." || component == "..")
      return path + " holds a relative component";
    start = end + 1;
  }
  std::string top = StandardizedPath(Root());
  if (!IsUnder(current, top))
    top = "/";
  std::string problem = ItemProblem(current, folder);
  // For "/usr/bin/x" under "/" this goes on to "/usr/bin", "/usr" and "/": top itself is examined
  // before the loop ends.
  while (problem.empty() && current != top) {
    StripLastPathComponent(current);
    if (current.empty())
      current = "/";
    problem = ItemProblem(current, true);
  }
  return problem;
}

}  // namespace

std::string UntrustedProgramReason(const std::string& path) {
  return UntrustedItemReason(path, false);
}

std::string UntrustedFolderReason(const std::string& path) {
  return UntrustedItemReason(path, true);
}

}  // namespace platform
