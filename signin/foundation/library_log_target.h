#pragma once

#include <functional>
#include <memory>
#include <string>

#include "signin/foundation/signin_log_target_base.h"

namespace talvo::kvl::internal {

// Makes the library's file target "KVL", its level read from the log control
// file named after `controlName` (none when it is empty) and its log file
// `fileName` in the library log folder. Called once per library context, with
// LogMutex held, so nothing it runs may log.
std::unique_ptr<LogTargetBase> MakeLibraryLogTarget(const std::string& controlName,
                                                    const std::string& fileName);

// Tests make the target themselves (an empty function gives the job back).
using LibraryLogTargetMaker = std::function<std::unique_ptr<LogTargetBase>(
    const std::string& controlName, const std::string& fileName)>;
void SetLibraryLogTargetMakerForTesting(LibraryLogTargetMaker maker);

}  // namespace talvo::kvl::internal
