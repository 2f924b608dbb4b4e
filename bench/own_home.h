#pragma once
// The benchmark programs run the download engine and the package download
// manager, which keep their logs (and anything else they keep per user) in
// the console user's home. A benchmark is no installation: it gives the
// process a home of its own, so nothing lands outside the benchmark's folder.

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "platform/console_user.h"

namespace bench {

// Makes `folder` (0700; missing parents 0755, as a benchmark's work folder that
// a server's workers read must be) and makes it this process's
// home: the per-user folders (XDG variables and HOME, inherited by the
// programs it starts) and the console user, who is this process's own user
// with that home. False when the folder cannot be made.
inline bool UseOwnHome(const std::string& folder) {
  if (folder.empty() || folder[0] != '/')
    return false;
  for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    const std::string part = folder.substr(0, slash);
    const bool leaf = slash == std::string::npos;
    if (mkdir(part.c_str(), leaf ? 0700 : 0755) != 0 && errno != EEXIST)
      return false;
    if (leaf)
      break;
  }
  setenv("HOME", folder.c_str(), 1);
  setenv("XDG_CACHE_HOME", (folder + "/.cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (folder + "/.config").c_str(), 1);
  setenv("XDG_DATA_HOME", (folder + "/.local/share").c_str(), 1);
  setenv("XDG_STATE_HOME", (folder + "/.local/state").c_str(), 1);
  std::optional<platform::UserAccount> self = platform::EffectiveUser();
  if (!self)
    return false;
  self->home = folder;
  platform::SetConsoleUserForTesting(*self);
  return true;
}

}  // namespace bench
