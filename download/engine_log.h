#pragma once

#include <string>

#include "nelvoutils/logger.h"

// The download engine logs to a file of its own apart from the installer's log:
// one process-wide logger named "YMR" and its file target, "DLM.log" in the
// user's log folder under "Vandry/TVD/TalvoDownload" (folders 0700 and the
// user's, the file 0600), starting at INFO. Lines are written under a shared
// lock that closing takes exclusively, so a closing thread never frees the
// logger under a writer. A folder that cannot be made leaves the engine
// without a log file, nothing more.
namespace dle {

// The engine's logger, set up on first use (and again after closeEngineLog).
nelvo::Logger* getEngineLogger();

// Unregisters and deletes the file target and the logger. The next log line
// sets them up again.
void closeEngineLog();

// The engine's log lines. WARN and ERROR lines carry an empty sub-component.
void logTrace(const char* format, ...) NELVO_PRINTF(1, 2);
void logInfo(const char* format, ...) NELVO_PRINTF(1, 2);
void logWarn(const char* format, ...) NELVO_PRINTF(1, 2);
void logError(const char* format, ...) NELVO_PRINTF(1, 2);

// A URL as the log shows it: without user information, query and fragment,
// which carry passwords, tokens and signatures.
std::string urlForLog(const std::string& url);

}  // namespace dle
