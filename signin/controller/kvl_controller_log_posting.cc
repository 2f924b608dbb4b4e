// The controller's recurring log upload: which of the library's log files a
// pass takes, and in which order.

#include <algorithm>

#include "signin/controller/kvl_controller.h"
#include "signin/foundation/file_utils.h"
#include "signin/foundation/kvl_lib_context.h"
#include "signin/foundation/os_utils.h"

namespace talvo::kvlcontroller {

bool KvlController::LogFileOrder(const std::string& first, const std::string& second) {
  const size_t firstBlank = first.find(' ');
  const size_t secondBlank = second.find(' ');
  if (firstBlank == std::string::npos || secondBlank == std::string::npos)
    return first < second;
  // The library names a rolled log after its file, a blank and its time: the
  // text from the blank orders the files by age, whichever marker they carry.
  return first.compare(firstBlank, std::string::npos, second, secondBlank, std::string::npos) < 0;
}

std::vector<std::string> KvlController::ListLogFiles() {
  std::vector<std::string> files;
  const auto config = kvl::internal::KvlLibContext::GetInstance()->GetAppConfig();
  if (!config)
    return files;
  const std::string suffix = config->GetAppId() + config->GetAppVersion() + " ";
  const std::string markers[] = {"KVLClient_" + suffix, "KVLClientWF_" + suffix};
  using Folder = int32_t (*)(std::string&);
  for (const Folder folderOf :
       {&kvl::internal::OSUtils::GetLogFolder, &kvl::internal::OSUtils::GetUserLogsFolder}) {
    std::string folder;
    if (folderOf(folder) != 0 || folder.empty())
      continue;
    // Regular files only: a link carrying a marker name is never followed.
    std::vector<std::string> names;
    kvl::internal::ListFilesInFolder(folder, names);
    for (const std::string& name : names)
      if (name.find(markers[0]) != std::string::npos ||
          name.find(markers[1]) != std::string::npos) {
        std::string path = folder;
        if (kvl::internal::AppendPathComponent(path, name))
          files.push_back(path);
      }
  }
  std::sort(files.begin(), files.end(), LogFileOrder);
  return files;
}

}  // namespace talvo::kvlcontroller
