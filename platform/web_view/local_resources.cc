/*
 * Turns the path of a local URL into an open file below a root folder, and builds such URLs in the
 * other direction. A request is first split and decoded as text, which turns down bad escapes and
 * ".." before the disk is touched. The kernel then resolves the rejoined path and keeps links
 * inside the root. Only a regular file is handed out, with its size and a content type taken from
 * its name. The two folder settings share one mutex.
 */
#include "platform/web_view/local_resources.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/executable_path.h"
#include "platform/text.h"

namespace platform::web {

// The extern declarations in the header give these external linkage; a const at namespace scope
// would otherwise be local to this file.
const char kLocalScheme[] = "vandry";
const char kLocalHost[] = "resources";

namespace {

// Guards both overrides below, where an empty string means "not set".
std::mutex rootMutex;
std::string rootOverride;
std::string extensionsOverride;

// A folder of the running bundle's Contents.
std::string BundleContentsFolder(const char* name) {
  // Without a bundle the result is empty, which OpenLocalResource answers with kBadPath when it is
  // passed as the root.
  std::optional<std::string> bundle = BundleOfExecutable(ExecutablePath());
  return bundle ? *bundle + "/Contents/" + name : std::string();
}

// The path's components, decoded; false for a bad escape, a NUL or "..".
bool SplitPath(const std::string& urlPath, std::vector<std::string>& components) {
  std::string current;
  // Ends the component collected so far. It sees decoded text, so "%2e%2e" counts as "..". Empty
  // and "." components are dropped: "/./js//app.js" gives "js" and "app.js".
  auto finish = [&] {
    if (current == "..")
      return false;
    if (!current.empty() && current != ".")
      components.push_back(current);
    current.clear();
    return true;
  };
  for (size_t i = 0; i < urlPath.size(); ++i) {
    char c = urlPath[i];
    if (c == '/') {
      if (!finish())
        return false;
      continue;
    }
    if (c == '%') {
      // `high` is -1 when fewer than two characters follow the "%", and `low` then becomes -1 as
      // well, so the one test below also covers a cut-off escape such as "%2".
      int high = i + 2 < urlPath.size() ? HexDigitValue(urlPath[i + 1]) : -1;
      int low = high >= 0 ? HexDigitValue(urlPath[i + 2]) : -1;
      if (low < 0)
        return false;
      // For "%20" this is 2 * 16 + 0 = 32, a space.
      c = static_cast<char>(high * 16 + low);
      i += 2;
      // An encoded separator would join what the URL keeps apart.
      if (c == '/' || c == '\0')
        return false;
    }
    current.push_back(c);
  }
  // The last component has no "/" after it to end it, so it is finished here. A path that leaves
  // no components, such as "/", is refused.
  return finish() && !components.empty();
}

// Opens `relative` below the folder `rootFd`, following links only while they
// stay below it.
int OpenBeneath(int rootFd, const std::string& relative) {
  // The braces also zero `mode`, which openat2 requires when no file is being created.
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(syscall(SYS_openat2, rootFd, relative.c_str(), &how, sizeof how));
}

}  // namespace

std::string LocalPageUrl(const std::string& relativePath) {
  std::string url = std::string(kLocalScheme) + "://" + kLocalHost + "/";
  for (unsigned char c : relativePath) {
    // "/" is in the list and stays a separator, while "%", "?" and "#" are not and get escaped, so
    // they cannot be read as an escape, a query or a fragment.
    if (std::isalnum(c) || std::strchr("/-._~!$&'()*+,;=:@", c))
      url.push_back(static_cast<char>(c));
    else
      AppendPercentEscape(url, c);
  }
  return url;
}

std::string LocalResourceRoot() {
  {
    std::lock_guard lock(rootMutex);
    // The returned copy is made while the lock is still held, so a setter on another thread cannot
    // change the text midway.
    if (!rootOverride.empty())
      return rootOverride;
  }
  return BundleContentsFolder("Resources");
}

std::string WebExtensionsFolder() {
  {
    std::lock_guard lock(rootMutex);
    if (!extensionsOverride.empty())
      return extensionsOverride;
  }
  return BundleContentsFolder("PlugIns");
}

void SetWebExtensionsFolder(std::string folder) {
  std::lock_guard lock(rootMutex);
  extensionsOverride = std::move(folder);
}

void SetLocalResourceRoot(std::string folder) {
  std::lock_guard lock(rootMutex);
  rootOverride = std::move(folder);
}

LocalResourceError OpenLocalResource(const std::string& root, const std::string& urlPath,
                                     LocalResource& resource) {
  std::vector<std::string> components;
  if (root.empty() || !SplitPath(urlPath, components))
    return LocalResourceError::kBadPath;
  std::string relative;
  // The joined path has no leading "/", because RESOLVE_BENEATH refuses absolute paths.
  for (const std::string& component : components)
    relative += (relative.empty() ? "" : "/") + component;

  UniqueFd rootFd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd.valid())
    return LocalResourceError::kNotFound;
  UniqueFd fd(OpenBeneath(rootFd.get(), relative));
  // The error is read from errno, so nothing that may change errno belongs between the open and
  // this test.
  if (!fd.valid()) {
    // EXDEV: a link (or "..") that leads out of the root.
    return errno == ENOENT || errno == ENOTDIR ? LocalResourceError::kNotFound
                                               : LocalResourceError::kRefused;
  }
  struct stat facts;
  // Asks about the open descriptor, not the path, so the answer holds for the very file that will
  // be read even if the name is replaced meanwhile.
  if (fstat(fd.get(), &facts) != 0 || !S_ISREG(facts.st_mode))
    return LocalResourceError::kNotFound;
  // Opened without blocking so that a FIFO could not hold the open; reads block.
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  // `resource` is written only once the checks have passed; after an error it still holds what the
  // caller put there.
  resource.fd = std::move(fd);
  resource.size = facts.st_size;
  // The type follows the name in the URL, not the target of a link. SplitPath has made sure there
  // is a last component.
  resource.contentType = ContentTypeForName(components.back());
  return LocalResourceError::kNone;
}

std::string ContentTypeForName(const std::string& name) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},        {"htm", "text/html"},       {"js", "text/javascript"},
      {"mjs", "text/javascript"},   {"css", "text/css"},        {"json", "application/json"},
      {"txt", "text/plain"},        {"xml", "application/xml"}, {"svg", "image/svg+xml"},
      {"png", "image/png"},         {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},         {"webp", "image/webp"},     {"ico", "image/x-icon"},
      {"woff", "font/woff"},        {"woff2", "font/woff2"},    {"ttf", "font/ttf"},
      {"otf", "font/otf"},          {"mp4", "video/mp4"},       {"webm", "video/webm"},
      {"wasm", "application/wasm"},
  };
  // Only the text after the last dot counts, so "a.tar.json" is looked up as "json".
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) {
    const std::string extension = AsciiLower(name.substr(dot + 1));
    for (const auto& [known, type] : kTypes) {
      if (extension == known)
        return std::string(type);
    }
  }
  return "application/octet-stream";
}

}  // namespace platform::web
