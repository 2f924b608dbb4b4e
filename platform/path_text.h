#pragma once

#include <string>

// Path texts (UTF-8 byte strings) under the usual rules of path strings: runs
// of "/" count as one, a trailing "/" does not start a new component, "/" is
// the root, and an extension is the text after the last "." of the last
// component unless that "." starts the component. Outputs marked in/out are
// replaced on success and left as they were on failure.
namespace platform {

// Runs of "/" made one and a trailing "/" dropped ("/" stays).
std::string StandardizedPath(const std::string& path);

bool ChangePathExtension(std::string& path, const std::string& extension);
// False when the path has no last component to extend ("", "/") or the
// extension holds a "/".
bool AppendPathExtension(std::string& path, const std::string& extension);
bool StripPathExtension(std::string& path);
// The text after the last "." anywhere in the path (the search does not stop
// at "/"); false when there is none.
bool GetPathExtension(const std::string& path, std::string& extension);
bool AppendPathComponent(std::string& path, const std::string& component);
// The parent: "/" stays "/", and a bare name has the parent "".
bool StripLastPathComponent(std::string& path);
// The POSIX base name: "/usr/lib/" gives "lib", "/" gives "/", "" gives ".".
bool GetBaseName(const std::string& path, std::string& name);
// The name is its own last component (no "/" in it, none at its end).
bool IsBareFileName(const std::string& path);

}  // namespace platform
