/*
 * Records in each run folder which process made it and deletes the folders whose maker is gone.
 * MarkRunFolder writes the process id and start ticks as text, MarkedMaker reads them back, and
 * IsRunning compares both, so an id reused by a newer process does not keep an old folder. A
 * folder that fails a check is left alone.
 */
#include "nelvoutils/run_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <sstream>
#include <utility>

#include "nelvoutils/file_utils.h"
#include "nelvoutils/string_utils.h"
#include "platform/file_io.h"
#include "platform/process_start.h"
#include "platform/safe_path.h"
#include "platform/unique_fd.h"

namespace NelvoUtils {
namespace {

constexpr const char* kMarkName = ".vandry-run";
constexpr size_t kMarkLimit = 64;

// The maker a folder's mark names, when the folder is this user's own and its
// mark is one this code wrote.
std::optional<std::pair<pid_t, uint64_t>> MarkedMaker(int temporaryFd, const std::string& name) {
  // Opened relative to the parent's descriptor and then examined through its own, so the owner
  // check and the mark concern the same folder even if the name is changed meanwhile.
  platform::UniqueFd folder(
      openat(temporaryFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat facts {};
  if (!folder.valid() || fstat(folder.get(), &facts) != 0 || facts.st_uid != geteuid())
    return std::nullopt;
  platform::UniqueFd mark(openat(folder.get(), kMarkName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // A link count other than 1 means the file also has a name elsewhere, so it is not accepted as a
  // mark.
  if (!mark.valid() || fstat(mark.get(), &facts) != 0 || !S_ISREG(facts.st_mode) ||
      facts.st_nlink != 1 || facts.st_uid != geteuid())
    return std::nullopt;
  std::string text;
  if (!platform::ReadAll(mark.get(), text, kMarkLimit))
    return std::nullopt;
  std::istringstream fields(text);
  long long pid = 0;
  unsigned long long ticks = 0;
  if (!(fields >> pid >> ticks) || pid <= 0)
    return std::nullopt;
  return std::make_pair(static_cast<pid_t>(pid), static_cast<uint64_t>(ticks));
}

bool IsRunning(pid_t pid, uint64_t ticks) {
  const std::optional<platform::ProcessStart> start = platform::ProcessStartOf(pid);
  // Equal ticks tell the maker from a later process with the same id.
  return start && !start->ended && start->ticks == ticks;
}

}  // namespace

bool MarkRunFolder(const std::string& folder) {
  const std::optional<platform::ProcessStart> self = platform::ProcessStartOf(getpid());
  if (!self)
    return false;
  platform::UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid())
    return false;
  platform::UniqueFd mark = platform::CreateNewFile(dir.get(), kMarkName, 0600);
  const std::string text = std::to_string(getpid()) + " " + std::to_string(self->ticks) + "\n";
  // A short write counts as failure, since a cut-off number could name another process.
  return mark.valid() &&
         write(mark.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void UnmarkRunFolder(const std::string& folder) {
  unlink((folder + "/" + kMarkName).c_str());
}

std::vector<std::string> RemoveAbandonedRunFolders(const std::string& temporary) {
  std::vector<std::string> removed;
  platform::UniqueFd dir(open(temporary.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid())
    return removed;
  // closedir also closes the descriptor it was given, and dir is still needed for MarkedMaker, so
  // the listing gets a duplicate.
  DIR* listing = fdopendir(dup(dir.get()));
  if (listing == nullptr)
    return removed;
  // Names are collected first, so nothing is deleted while the folder is being read.
  std::vector<std::string> names;
  while (const dirent* entry = readdir(listing)) {
    if (StringUtils::IsUUID(entry->d_name))
      names.emplace_back(entry->d_name);
  }
  closedir(listing);
  for (const std::string& name : names) {
    const std::optional<std::pair<pid_t, uint64_t>> maker = MarkedMaker(dir.get(), name);
    if (!maker || IsRunning(maker->first, maker->second))
      continue;
    const std::string path = temporary + "/" + name;
    if (FileUtils::DeleteDirectory(path, true, nullptr, false, true))
      removed.push_back(path);
  }
  return removed;
}

}  // namespace NelvoUtils
