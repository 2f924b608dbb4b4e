/*
 * Supplies the texts that go into events: time stamps, GUIDs, the platform name and the workflow
 * ids kept in files. The workflow functions build on one another: getWorkflowId may delete the
 * file first, then reads or creates it, and both steps find it through getWorkflowIdFilePath. One
 * process-wide mutex covers reading, creating and deleting these files.
 */
#include "analytics/analytics_utils.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <optional>

#include "nelvoutils/file_utils.h"
#include "nelvoutils/known_folders.h"
#include "nelvoutils/os_utils.h"
#include "nelvoutils/string_utils.h"
#include "platform/local_time.h"
#include "platform/user_folders.h"

namespace AnalyticsFramework {
namespace {

constexpr NelvoUtils::KnownFolderId kUserMakerFolder = NelvoUtils::KnownFolder::kUserMakerFolder;
constexpr NelvoUtils::KnownFolderId kUserFrameworkFolder =
    NelvoUtils::KnownFolder::kUserFrameworkFolder;
// 36 GUID characters and two braces; the default id has this length too.
constexpr size_t kWorkflowIdLength = 38;
constexpr const char* kDefaultWorkflowId = "{WDEFAULT-D7CA-4F31-B4C0-15DB86C98250}";
constexpr size_t kMaxTimeStamp = 255;

// Both managers' workers may ask for the id at once; one of them makes the file.
std::mutex& WorkflowIdMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

void getISOTimeStamp(std::string& text) {
  struct timeval now {};
  gettimeofday(&now, nullptr);
  struct tm fields {};
  // A failed conversion gives an empty text, not a partial stamp.
  if (!platform::ToLocalTime(now.tv_sec, fields)) {
    text.clear();
    return;
  }
  char millis[8];
  // Whole milliseconds, cut and not rounded: 123999 microseconds give ".123".
  std::snprintf(millis, sizeof millis, ".%03d", static_cast<int>(now.tv_usec / 1000));
  std::string stamp = platform::FormatTimeC("%Y-%m-%dT%H:%M:%S", fields) + millis +
                      platform::FormatTimeC("%z", fields);
  // "+0530" becomes "+05:30".
  if (stamp.size() >= 2)
    stamp.insert(stamp.size() - 2, ":");
  text = stamp.substr(0, kMaxTimeStamp);
}

bool generateEventGuid(std::string& guid) {
  std::string uuid;
  // On failure the caller's text is left as it was.
  if (!StringUtils::GenerateUUID(uuid) || uuid.empty())
    return false;
  guid = StringUtils::ToLower(uuid);
  return true;
}

std::string getWorkflowIdFilePath(int32_t kind) {
  std::string folder;
  // Both calls fill the same variable, so the framework folder, made second, is the one that
  // remains. If either fails the path is empty.
  if (!NelvoUtils::CreateKnownFolder(kUserMakerFolder, folder, true) ||
      !NelvoUtils::CreateKnownFolder(kUserFrameworkFolder, folder, true))
    return {};
  const char* name = kind == kBootstrapperWorkflowId ? "temp_zeq_wid"
                     : kind == kInstallerWorkflowId  ? "temp_ins_zeq_wid"
                                                     : nullptr;
  if (name != nullptr)
    NelvoUtils::FileUtils::AppendPathComponent(folder, name);
  return folder;
}

std::string readOrCreateWorkflowId(int32_t kind) {
  // Held from the read to the write, so of two threads that find no file, the second reads the id
  // the first one stored.
  std::lock_guard lock(WorkflowIdMutex());
  const std::string path = getWorkflowIdFilePath(kind);
  std::string text;
  if (!path.empty() && NelvoUtils::FileUtils::PathExists(path) &&
      NelvoUtils::FileUtils::ReadFileContents(path, text) && text.size() > kWorkflowIdLength - 1)
    return text.substr(0, kWorkflowIdLength);

  std::string uuid;
  // Without a UUID the fixed default stands in, so the result is never empty.
  const std::string id =
      StringUtils::GenerateUUID(uuid) && !uuid.empty() ? "{" + uuid + "}" : kDefaultWorkflowId;
  // The file lies in the console user's folder: a root process hands it to that user.
  std::optional<std::pair<uid_t, gid_t>> owner;
  if (auto user = platform::FolderOwner(); user && user->uid != geteuid())
    owner = std::pair{user->uid, user->gid};
  // The id is returned whether or not it could be stored; if it was not, the next call makes
  // another.
  NelvoUtils::CreateFileWithContentAtPath(path, id, false, owner);
  return id;
}

bool deleteWorkflowIdFile(int32_t kind) {
  std::lock_guard lock(WorkflowIdMutex());
  const std::string path = getWorkflowIdFilePath(kind);
  if (!path.empty() && NelvoUtils::FileUtils::PathExists(path))
    return NelvoUtils::FileUtils::DeleteFile(path);
  return true;
}

// Takes no lock itself, since both calls lock the same non-recursive mutex. Another thread may
// create the new id between them, and it is then read here.
void getWorkflowId(std::string& id, int32_t kind, bool reset) {
  if (kind == kInstallerWorkflowId && reset)
    deleteWorkflowIdFile(kind);
  id = readOrCreateWorkflowId(kind);
}

std::string getPlatformString() {
  // Zero matches neither case below, so an unanswered query ends in "NA", as does a translated
  // process on a machine not known to be Arm.
  int32_t state = 0;
  GetProcessTranslationState(state);
  if (state == 1)
    return "Mac-x86:64";
  if (state == 2 && IsArmMachine())
    return "Mac-ARM-x86:64";
  return "NA";
}

}  // namespace AnalyticsFramework
