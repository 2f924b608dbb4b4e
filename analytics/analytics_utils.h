#pragma once

#include <cstdint>
#include <string>

namespace AnalyticsFramework {

// The current local time as "2026-12-13T17:24:29.123+05:30", written in the C locale whatever
// locale the process has chosen; at most 255 characters.
void getISOTimeStamp(std::string& text);

// A new random GUID in lower case, 36 characters without braces.
bool generateEventGuid(std::string& guid);

// The workflow ids shared by the bootstrapper (kind 0) and the installer (kind 1): a braced GUID
// kept in a file of the console user's utility-framework folder, so a later run reads what an
// earlier one wrote.
enum WorkflowIdKind : int32_t {
  kBootstrapperWorkflowId = 0,
  kInstallerWorkflowId = 1,
};

// With kind 1 and `reset`, the kind-1 file is deleted first; then readOrCreateWorkflowId.
void getWorkflowId(std::string& id, int32_t kind, bool reset);
// The file's first 38 characters when it holds more than 37; otherwise a new braced id
// (written to the file).
std::string readOrCreateWorkflowId(int32_t kind);
// True when the file is gone (also when it never existed).
bool deleteWorkflowIdFile(int32_t kind);
// The file of the kind in the utility-framework folder (made when missing); the folder itself
// for any other kind; empty when the folder cannot be had.
std::string getWorkflowIdFilePath(int32_t kind);

// "Mac-x86:64" natively, "Mac-ARM-x86:64" translated on Arm, "NA" otherwise: the services'
// own texts.
std::string getPlatformString();

}  // namespace AnalyticsFramework
