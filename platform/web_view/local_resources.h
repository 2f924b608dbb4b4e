#pragma once

#include <sys/types.h>

#include <string>

#include "platform/unique_fd.h"

// The bundle's local page and its files, served to the web views through a URL
// scheme of our own instead of file URLs (file pages cannot fetch local files).
namespace platform::web {

// "vandry": local pages are "vandry://resources/<path>", <path> relative to the
// resource root.
extern const char kLocalScheme[];
extern const char kLocalHost[];

// "vandry://resources/" + `relativePath` (its characters outside the URL path
// alphabet percent-encoded).
std::string LocalPageUrl(const std::string& relativePath);

// The folder local pages are served from: the running bundle's
// Contents/Resources unless set (tests set their own).
std::string LocalResourceRoot();
// An empty text restores the default.
void SetLocalResourceRoot(std::string folder);

// The folder the engine's web processes load their extension from: the running
// bundle's Contents/PlugIns unless set (tests set the build's). Read when the
// shared web context is made.
std::string WebExtensionsFolder();
// An empty text restores the default.
void SetWebExtensionsFolder(std::string folder);

struct LocalResource {
  UniqueFd fd;  // open for reading, a regular file
  off_t size = 0;
  std::string contentType;
};

enum class LocalResourceError {
  kNone,
  kBadPath,   // not a path below the root: "..", a bad escape, a NUL
  kNotFound,  // missing, or not a regular file
  kRefused,   // a link that leaves the root, or unreadable
};

// Opens the file a URL path (percent-encoded, "/" separated) names under
// `root`. ".." components are refused; links are followed only while they stay
// below the root.
LocalResourceError OpenLocalResource(const std::string& root, const std::string& urlPath,
                                     LocalResource& resource);

// The content type for a file name, by its extension ("text/html" for ".html");
// "application/octet-stream" when unknown.
std::string ContentTypeForName(const std::string& name);

}  // namespace platform::web
