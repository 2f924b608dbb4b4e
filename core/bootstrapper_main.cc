#include "core/bootstrapper_main.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>

#include "analytics_wrappers/event_names.h"
#include "analytics_wrappers/ingest_wrapper.h"
#include "analytics_wrappers/qev_wrapper.h"
#include "core/application_context.h"
#include "core/embedded_product_data.h"
#include "core/qfx_library.h"
#include "core/temporary_copy.h"
#include "core/workflow_manager.h"
#include "installer_log/installer_log.h"
#include "nelvoutils/file_utils.h"
#include "nelvoutils/known_folders.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/run_folders.h"
#include "nelvoutils/string_utils.h"
#include "platform/disk_images.h"
#include "platform/machine_names.h"
#include "platform/process_start.h"
#include "platform/termination_signals.h"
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
  QEVWrapper::getInstance()->sendServiceEvent(EventName::kBrannokLaunch);
  SendEvent(EventName::kBrannokLaunch, "check", "brannok-installed", "yes");
  // Launching is this mode's only job: a client that did not start fails the run.
  const bool launched = context.vddManager->launchTVD(false, false, false, true);
  SendEvent(EventName::kBrannokLaunch, "launch", "brannok", "");
  if (!launched) {
    InstallerLog(nelvo::kLogError, kClass, "Failed to launch the installed Vandry");
    return kFailed;
  }
  return 0;
}

// A silent run or an elevated child asked to end by a signal stops as a
// windowed run does when its user confirms the quit: what it started ends (the
// library at its next step), the workflow takes its end state (locks given
// back, the run's folder removed, a child's parent told), and the run ends
// with its cancel code. A second signal ends the workflow at once; the
// teardown still runs in order.
void CancelRunAtSignal(ApplicationContext& context, int signal, bool again) {
  InstallerLog(nelvo::kLogInfo, kClass, "Signal %d received: ending the run", signal);
  if (context.asyncProductInstallManager)
    context.asyncProductInstallManager->stop();
  if (again) {
    context.terminate.store(true);
    return;
  }
  if (context.workflowManager->requestCancel() && context.isSilent) {
    std::printf("Installation cancelled.\n");
    std::fflush(stdout);
  }
}

// Takes the run's termination signals, held since the start (every thread
// inherited the block), also one sent meanwhile, until it is gone. Before the
// workflow starts there is nothing to stop in order: a signal then ends the
// process as it would without the watcher.
class RunSignalWatcher {
 public:
  explicit RunSignalWatcher(ApplicationContext& context)
      : watcher_([&context, this](int signal) {
          if (!workflowStarting_.load())
            EndAsTheSignalWould(signal);
          CancelRunAtSignal(context, signal, signalled_);
          signalled_ = true;
        }) {
    if (!watcher_.watching())
      platform::UnblockTerminationSignals();
  }
  // The teardown that follows is bounded and ends in order: a signal now is
  // noted only.
  ~RunSignalWatcher() {
    watcher_.setHandler([](int) {});
  }

  // From here on a signal ends the run through its workflow (one that comes
  // before the workflow's first state quits in it).
  void workflowStarting() { workflowStarting_.store(true); }

 private:
  static void EndAsTheSignalWould(int signal) {
    InstallerLog(nelvo::kLogInfo, kClass, "Signal %d received before the run started", signal);
    std::signal(signal, SIG_DFL);
    platform::UnblockTerminationSignals();
    std::raise(signal);
  }

  std::atomic<bool> workflowStarting_{false};
  bool signalled_ = false;
  platform::TerminationSignalWatcher watcher_;
};

int RunSilent(ApplicationContext& context) {
  int status = kFailed;
  {
    RunSignalWatcher signals(context);
    signals.workflowStarting();
    // A workflow that never started has not installed anything.
    if (context.startWorkflow())
      status = context.workflowManager->waitForWorkflowThread();
  }
  ApplicationContext::destroyInstance();
  return status;
}

// What earlier runs of this user left in the temporary folder when they were
// killed goes; a run still going keeps its own.
void RemoveAbandonedRunFolders() {
  const std::string temporary =
      platform::MachineWideName(KnownFolderPath(NelvoUtils::KnownFolder::kTemporary));
  for (const std::string& folder : NelvoUtils::RemoveAbandonedRunFolders(temporary))
    InstallerLog(nelvo::kLogInfo, kClass, "Removed %s, left by an earlier run", folder.c_str());
}

int RunWorkflow(ApplicationContext& context, int argc, char** argv, bool clientInstalled) {
  RemoveAbandonedRunFolders();
  if (!context.isChild) {
    QEVWrapper::getInstance()->sendServiceEvent(EventName::kWorkflowStart);
    SendEvent(EventName::kWorkflowStart, "check", "brannok-installed",
              clientInstalled ? "yes" : "no");
  }
  // An elevated child takes its signals from here, through its
  // initialization (which starts its wait for the parent).
  std::optional<RunSignalWatcher> childSignals;
  if (context.isChild)
    childSignals.emplace(context);
  if (!context.initialize(argc, argv))
    return kFailed;
  if (context.isSilent)
    return RunSilent(context);
  if (context.isChild) {
    childSignals->workflowStarting();
    if (!context.startWorkflow())
      return kFailed;
    context.messageGateway->waitForIpcThread();
    return 0;
  }
  if (!context.windowedModeNotice.empty()) {
    InstallerLog(nelvo::kLogWarn, kClass, "%s: running windowed",
                 context.windowedModeNotice.c_str());
    std::fprintf(stderr, "%s: running windowed.\n", context.windowedModeNotice.c_str());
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
  // The termination signals are held until the run's mode is known, so that no
  // thread made meanwhile takes them: a silent workflow and an elevated child
  // take them themselves, on a thread of their own; any other run gets them
  // back in its main thread.
  platform::BlockTerminationSignals();
  // Nothing stands for the shared application object here: only a windowed
  // run starts the window toolkit, when its main loop begins.
  ApplicationContext* context = ApplicationContext::getInstance();
  const bool preInitialized = context->preInitialize(argc, argv);
  if (!preInitialized || !(context->isSilent || context->isChild))
    platform::UnblockTerminationSignals();
  if (!preInitialized) {
    QEVWrapper::getInstance()->sendServiceEvent(EventName::kInitFailure);
    IngestWrapper::getInstance()->sendErrorEvent(EventName::kInitFailure, kBootStrap, "binary", 701,
                                                 "kep", "preinitialize-failed", 0, {});
    return Finish(kFailed);
  }

  const CommandLineParser& commandLine = context->commandLine;
  const bool extraction =
      commandLine.hasArgument("extractEmbeddedData") && commandLine.hasArgument("outputPath");
  const std::string client = InstalledClientExecutablePath();
  const bool clientInstalled = !client.empty() && FileUtils::PathExists(client);
  const bool launchOnly =
      clientInstalled && !context->isTestWorkflow && !context->config.isVddUpdateForced();
  if (extraction || context->isCleanupMode || launchOnly || !context->configurationProblem.empty())
    platform::UnblockTerminationSignals();  // only a workflow takes them itself
  if (extraction)
    return Finish(RunExtraction(*context));
  if (context->isCleanupMode)
    return Finish(RunCleanup(*context));
  // Every other mode reads the configuration.
  if (!context->configurationProblem.empty()) {
    std::fprintf(stderr, "%s.\n", context->configurationProblem.c_str());
    QEVWrapper::getInstance()->sendServiceEvent(EventName::kInitFailure);
    IngestWrapper::getInstance()->sendErrorEvent(EventName::kInitFailure, kBootStrap, "binary", 701,
                                                 "kep", "configuration-unreadable", 0, {});
    return Finish(kFailed);
  }

  if (!context->isChild) {
    QEVWrapper::getInstance()->sendServiceEvent(EventName::kLaunch);
    SendEvent(EventName::kLaunch, "click", "binary", "parent");
  } else {
    SendEvent(EventName::kLaunch, "click", "binary", "child");
  }

  if (launchOnly)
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
