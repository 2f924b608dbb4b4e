#pragma once

#include <sys/types.h>
#include <optional>
#include <string>

// The installer program: makes the application context, pre-initialises it,
// runs the one run mode the command line and the bundle choose (extraction,
// clean-up, launch-only, silent, elevated child or windowed) and returns the
// process's exit status. A run that fails exits non-zero.
int runBootstrapper(int argc, char** argv);

// Clean-up mode: deletes the installer's disk image at `path`, but only a
// regular file (not a link) carrying the disk-image trailer that is the very
// file `detachedImage` names, the backing file of the volume this run has just
// detached. True when it was deleted.
bool deleteInstallerDmg(const std::string& path, const std::optional<std::string>& detachedImage);

// Returns once the process `pid` has ended: its /proc entry is gone, it only
// waits to be reaped, or the id now belongs to a process started after this
// one. Asks once a second (nominal), without a time limit.
void waitForProcessToEnd(pid_t pid);
