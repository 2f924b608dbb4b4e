#include "core/bootstrapper_main.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "analytics/ingest_wrapper.h"
#include "analytics/qev_wrapper.h"
#include "core/application_context.h"
#include "core/embedded_product_data.h"
#include "core/temporary_copy.h"
#include "core/workflow_manager.h"
#include "installer_log/installer_log.h"
#include "nelvoutils/file_utils.h"
#include "nelvoutils/known_folders.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/string_utils.h"
#include "platform/disk_images.h"
#include "platform/process_start.h"
#include "platform/timing.h"
#include "platform/unique_fd.h"

namespace FileUtils = NelvoUtils::FileUtils;

namespace {

constexpr const char* kClass = "Main";
constexpr const char* kBootStrap = "Boot Strap";
constexpr int kFailed = 1;

void SendEvent(const std::string& tag, const std::string& type, const std::string& subtype,
               const std::string& value) {
  IngestWrapper::getInstance()->sendEvent(tag, kBootStrap, type, subtype, value, {});
}

std::string KnownFolderPath(NelvoUtils::KnownFolderId id) {
  std::string path;
  return NelvoUtils::GetKnownFolderPath(id, path) ? path : std::string();
}

// Ends every path: the context goes, the status stays.
int Finish(int status) {
  ApplicationContext::destroyInstance();
  return status;
}

int RunExtraction(ApplicationContext& context) {
  std::string outputPath;
  context.commandLine.getArgumentValue("outputPath", outputPath);
  std::string json;
  if (!context.getEmbeddedJsonData(json)) {
    std::fputs("Embedded data not found.", stdout);
    std::fflush(stdout);
    return kFailed;
  }
  if (!NelvoUtils::CreateFileWithContentAtPath(outputPath, json, false)) {
    InstallerLog(nelvo::kLogError, kClass, "Failed to write the embedded data to %s",
                 outputPath.c_str());
    return kFailed;
  }
  return 0;
}

// The folder of the running bundle, deleted only when it is the temporary copy
// this installer made of itself.
bool DeleteTemporaryCopy() {
  const std::filesystem::path bundle(KnownFolderPath(NelvoUtils::KnownFolder::kRunningBundle));
  const std::string folder = bundle.parent_path().string();
  if (!isMarkedTemporaryCopyFolder(folder, bundle.filename().string())) {
    InstallerLog(nelvo::kLogError, kClass,
                 "Not deleting %s: it is not a temporary copy of the installer", folder.c_str());
    return false;
  }
  return FileUtils::DeleteDirectory(folder, true, nullptr, true, true);
}

int RunCleanup(ApplicationContext& context) {
  std::string pidText;
  std::string volume;
  context.commandLine.getArgumentValue("parentPID", pidText);
  context.commandLine.getArgumentValue("volumeName", volume);
  const int64_t pid = StringUtils::StringToInt64(pidText);
  bool failed = false;

  std::optional<std::string> detachedImage;
  if (pid != -1 && !volume.empty()) {
    waitForProcessToEnd(static_cast<pid_t>(pid));
    if (volume.back() != '/')
      volume += '/';
    // The image is known only while its volume is attached.
    std::optional<std::string> image = platform::DiskImageOfVolume(volume);
    if (platform::DetachDiskImage(volume)) {
      detachedImage = image;
    } else {
      InstallerLog(nelvo::kLogError, kClass, "Failed to detach %s", volume.c_str());
      failed = true;
    }
  }

  std::string dmg;
  if (context.commandLine.getArgumentValue("deleteDmgPath", dmg)) {
    InstallerLog(nelvo::kLogInfo, kClass, "Invoking auto delete of installer dmg file");
    failed |= !deleteInstallerDmg(dmg, detachedImage);
  }
  failed |= !DeleteTemporaryCopy();
  return failed ? kFailed : 0;
}

int RunLaunchOnly(ApplicationContext& context) {
  QEVWrapper::getInstance()->sendServiceEvent("zeq-brannok-launch");
  SendEvent("zeq-brannok-launch", "check", "brannok-installed", "yes");
  // Launching is this mode's only job: a client that did not start fails the run.
  const bool launched = context.vddManager->launchTVD(false, false, false, true);
  SendEvent("zeq-brannok-launch", "launch", "brannok", "");
  if (!launched) {
    InstallerLog(nelvo::kLogError, kClass, "Failed to launch the installed Vandry");
    return kFailed;
  }
  return 0;
}

int RunWorkflow(ApplicationContext& context, int argc, char** argv, bool clientInstalled) {
  if (!context.isChild) {
    QEVWrapper::getInstance()->sendServiceEvent("zeq-workflow-start");
    SendEvent("zeq-workflow-start", "check", "brannok-installed", clientInstalled ? "yes" : "no");
  }
  if (!context.initialize(argc, argv))
    return kFailed;
  if (context.isSilent) {
    // A workflow that never started has not installed anything.
    if (!context.startWorkflow())
      return kFailed;
    return context.workflowManager->waitForWorkflowThread();
  }
  if (context.isChild) {
    if (!context.startWorkflow())
      return kFailed;
    context.messageGateway->waitForIpcThread();
    return 0;
  }
  // The application's will-terminate handler may destroy the context inside
  // the main loop; the workflow's exit code is kept for the exit status either
  // way.
  // (A share of its own: the context, which holds the window operations, may
  // go while they run.)
  const std::shared_ptr<IViewMediatorUIMac> window = context.viewMediatorUIMac;
  if (!window->runApplication())
    return kFailed;
  ApplicationContext::destroyInstance();
  return ApplicationContext::exitCodeOfLastRun();
}

}  // namespace

int runBootstrapper(int argc, char** argv) {
  // Nothing stands for the shared application object here: only a windowed
  // run starts the window toolkit, when its main loop begins.
  ApplicationContext* context = ApplicationContext::getInstance();
  if (!context->preInitialize(argc, argv)) {
    QEVWrapper::getInstance()->sendServiceEvent("zeq-init-failure");
    IngestWrapper::getInstance()->sendErrorEvent("zeq-init-failure", kBootStrap, "binary", 701,
                                                 "kep", "preinitialize-failed", 0, {});
    return Finish(kFailed);
  }

  const CommandLineParser& commandLine = context->commandLine;
  if (commandLine.hasArgument("extractEmbeddedData") && commandLine.hasArgument("outputPath"))
    return Finish(RunExtraction(*context));
  if (context->isCleanupMode)
    return Finish(RunCleanup(*context));

  if (!context->isChild) {
    QEVWrapper::getInstance()->sendServiceEvent("zeq-launch");
    SendEvent("zeq-launch", "click", "binary", "parent");
  } else {
    SendEvent("zeq-launch", "click", "binary", "child");
  }

  std::string client = KnownFolderPath(NelvoUtils::KnownFolder::kFamilyUtilitiesFolder);
  FileUtils::AppendPathComponent(client, "TVD");
  FileUtils::AppendPathComponent(client, "Vandry.app/Contents/MacOS/Vandry");
  const bool clientInstalled = FileUtils::PathExists(client);
  if (clientInstalled && !context->isTestWorkflow && !context->config.isVddUpdateForced())
    return Finish(RunLaunchOnly(*context));

  return Finish(RunWorkflow(*context, argc, argv, clientInstalled));
}

bool deleteInstallerDmg(const std::string& path, const std::optional<std::string>& detachedImage) {
  if (path.empty() || !FileUtils::PathExists(path)) {
    InstallerLog(nelvo::kLogWarn, kClass, "Invalid installer dmg location : %s", path.c_str());
    return false;
  }
  struct stat link {};
  struct stat file {};
  struct stat image {};
  platform::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  const bool isDetachedImage = detachedImage && lstat(path.c_str(), &link) == 0 &&
                               S_ISREG(link.st_mode) && fd.valid() && fstat(fd.get(), &file) == 0 &&
                               file.st_ino == link.st_ino && file.st_dev == link.st_dev &&
                               stat(detachedImage->c_str(), &image) == 0 &&
                               image.st_ino == file.st_ino && image.st_dev == file.st_dev;
  std::optional<UdifTrailer> trailer;
  if (isDetachedImage)
    trailer = readUdifTrailer(fd.get(), static_cast<uint64_t>(file.st_size));
  if (!trailer || !trailer->hasSignature) {
    InstallerLog(nelvo::kLogError, kClass,
                 "Not deleting %s: it is not the installer disk image just detached", path.c_str());
    return false;
  }
  if (!FileUtils::DeleteFile(path)) {
    InstallerLog(nelvo::kLogError, kClass, "Unable to delete installer dmg at location : %s",
                 path.c_str());
    return false;
  }
  InstallerLog(nelvo::kLogInfo, kClass, "Successfully deleted installer dmg file");
  return true;
}

void waitForProcessToEnd(pid_t pid) {
  if (pid == getpid())
    return;
  const std::optional<platform::ProcessStart> own = platform::ProcessStartOf(getpid());
  for (;;) {
    const std::optional<platform::ProcessStart> other = platform::ProcessStartOf(pid);
    if (!other || other->ended || (own && other->ticks > own->ticks))
      return;
    platform::Timing::Sleep(std::chrono::seconds(1));
  }
}
