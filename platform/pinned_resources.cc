/*
 * Judges who could have written a folder of settings, and copies such a folder's files into a new
 * private one. Both jobs list the folder through an open descriptor with the same helper, so both
 * refuse a link or device among the entries. The copy does not run the ownership check: it takes
 * the files whoever owns them and, once its folder exists, removes it again on every failure.
 */
#include "platform/pinned_resources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/file_io.h"
#include "platform/program_placement.h"
#include "platform/safe_path.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

constexpr size_t kMaxFiles = 64;
constexpr size_t kMaxFileBytes = size_t{4} << 20;

std::string ErrnoText(const std::string& what) {
  // errno still has to be that of the failed call, so the text is made before any cleanup runs.
  return what + ": " + std::strerror(errno);
}

// What lies directly in the folder open at `fd`: the regular files' names,
// or why the folder cannot be judged (a link, a FIFO, a device).
std::optional<std::vector<std::string>> RegularFiles(int fd, const std::string& folder,
                                                     std::string& problem) {
  std::optional<std::vector<std::string>> names = FolderNames(fd);
  if (!names) {
    problem = ErrnoText(folder + " cannot be listed");
    return std::nullopt;
  }
  std::vector<std::string> files;
  for (const std::string& name : *names) {
    struct stat facts {};
    // Looks at the entry itself; if followed, a link to a regular file would pass as one.
    if (fstatat(fd, name.c_str(), &facts, AT_SYMLINK_NOFOLLOW) != 0) {
      problem = ErrnoText(folder + "/" + name + " cannot be read");
      return std::nullopt;
    }
    if (S_ISREG(facts.st_mode))
      files.push_back(name);
    else if (!S_ISDIR(facts.st_mode)) {
      problem = folder + "/" + name + " is neither a file nor a folder";
      return std::nullopt;
    }
  }
  return files;
}

}  // namespace

std::string UntrustedResourcesReason(const std::string& folder) {
  if (std::string reason = UntrustedFolderReason(folder); !reason.empty())
    return reason;
  UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid())
    return ErrnoText(folder + " cannot be opened");
  std::string problem;
  std::optional<std::vector<std::string>> files = RegularFiles(fd.get(), folder, problem);
  if (!files)
    return problem;
  for (const std::string& name : *files) {
    if (std::string reason = UntrustedProgramReason(folder + "/" + name); !reason.empty())
      return reason;
  }
  return {};
}

std::optional<std::string> CopyResourcesPrivately(const std::string& folder,
                                                  const std::string& parent, std::string* error) {
  auto fail = [error](const std::string& why) -> std::optional<std::string> {
    if (error != nullptr)
      *error = why;
    return std::nullopt;
  };
  std::string pattern = parent + "/vandry-resources-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so pattern holds the real path afterwards.
  if (mkdtemp(pattern.data()) == nullptr)
    return fail(ErrnoText("cannot make a folder in " + parent));
  const std::string copy = pattern;
  auto failAndRemove = [&](const std::string& why) {
    std::error_code ignored;
    std::filesystem::remove_all(copy, ignored);
    return fail(why);
  };
  UniqueFd target(open(copy.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // The umask may have taken bits from the mode mkdtemp asked for; this sets it exactly.
  if (!target.valid() || fchmod(target.get(), 0700) != 0)
    return failAndRemove(ErrnoText("cannot open " + copy));

  UniqueFd source(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!source.valid()) {
    // Only a missing folder counts as empty; a link or a file in its place is an error.
    if (errno == ENOENT)
      return copy;  // nothing to read, nothing to copy
    return failAndRemove(ErrnoText(folder + " cannot be opened"));
  }
  std::string problem;
  std::optional<std::vector<std::string>> files = RegularFiles(source.get(), folder, problem);
  if (!files)
    return failAndRemove(problem);
  // Subfolders are not in the list, so they do not count towards the 64.
  if (files->size() > kMaxFiles)
    return failAndRemove(folder + " holds more than " + std::to_string(kMaxFiles) + " files");
  for (const std::string& name : *files) {
    // Never through a link, never held up by a FIFO swapped in since the listing.
    UniqueFd in(openat(source.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat facts {};
    // Judges the opened file rather than its name, so what is checked here is what gets read
    // below.
    if (!in.valid() || fstat(in.get(), &facts) != 0 || !S_ISREG(facts.st_mode))
      return failAndRemove(folder + "/" + name + " is no longer a file");
    std::string bytes;
    // The text repeats the value of kMaxFileBytes and has to change with it.
    if (!ReadAll(in.get(), bytes, kMaxFileBytes))
      return failAndRemove(folder + "/" + name + " cannot be read or is larger than 4 MiB");
    UniqueFd out = CreatePrivateFile(target.get(), name);
    if (!out.valid() || !WriteAll(out.get(), bytes.data(), bytes.size()))
      return failAndRemove(ErrnoText("cannot write " + copy + "/" + name));
  }
  return copy;
}

}  // namespace platform
