#pragma once

#include <string>
#include <vector>

// The folders a run of the installer makes in the machine-wide temporary
// folder (named by a UUID: the run's own folder, a package download's) carry
// a mark naming the process that made them, its id and start time. A run
// killed before it could delete them (a partial download, its meta file, the
// manifest, the application description) leaves them behind; a later run
// removes those whose maker is gone, and nothing else: no folder without the
// mark, of another user, or of a process still running.
namespace NelvoUtils {

// Marks `folder`, just made by this process. False when the mark cannot be
// written.
bool MarkRunFolder(const std::string& folder);

// Takes the mark off `folder` again, for a maker that removes the folder
// itself once it holds nothing else.
void UnmarkRunFolder(const std::string& folder);

// Removes the abandoned run folders directly beneath `temporary`, never
// through a link; returns their paths.
std::vector<std::string> RemoveAbandonedRunFolders(const std::string& temporary);

}  // namespace NelvoUtils
