#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace platform {

// The absolute path of the running executable (/proc/self/exe), or the test override.
std::string ExecutablePath();

// An empty text removes the override.
void SetExecutablePathForTesting(std::string path);

// The executable the kernel keeps for a process (/proc/<pid>/exe), as it was
// named when the process started; none when it cannot be read (the process
// is gone, belongs to another user, or is a kernel thread).
std::optional<std::string> ExecutablePathOfProcess(pid_t pid);

// The folder the running bundle's settings and trust anchors are read from:
// "Resources" beside the executable's folder, unless SetBundleResourcesFolder
// named another (the elevated child's root-owned copy of them); empty when
// the executable's path is not known.
std::string BundleResourcesFolder();
// An empty text returns to the running bundle's folder.
void SetBundleResourcesFolder(std::string folder);

// The application bundle <X>.app an executable runs from when it lies in
// <X>.app/Contents/MacOS/; none otherwise. The path is taken as written.
std::optional<std::string> BundleOfExecutable(const std::string& executable);

}  // namespace platform
