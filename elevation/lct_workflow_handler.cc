/*
 * Runs a log collection from request to report: a start makes a fresh working folder and hands
 * over to a work thread, which downloads the tool, checks its signature, writes token and
 * configuration, runs the tool and sends one event. The steps return outcome codes; the first that
 * is not kSuccess skips the remaining work and goes into the event. stop_ is looked at between
 * steps and ends the run without an event. working_, under workMutex_, tells the destructor and
 * later starts whether a run is busy; lctFolder_ and errorCodeText_ are written only while none
 * is.
 */
#include "elevation/lct_workflow_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <vector>

#include "analytics_wrappers/event_names.h"
#include "analytics_wrappers/ingest_wrapper.h"
#include "api/application_context.h"
#include "installer_log/installer_log.h"
#include "nelvoutils/crypt_utils.h"
#include "nelvoutils/file_utils.h"
#include "nelvoutils/known_folders.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/process_utils.h"
#include "nelvoutils/string_utils.h"
#include "nelvoutils/xml_parser.h"
#include "platform/console_user.h"
#include "platform/timing.h"
#include "platform/unique_fd.h"

namespace FileUtils = NelvoUtils::FileUtils;

namespace {

constexpr char kClass[] = "LctWorkflowHandler";
constexpr char kFolderName[] = "LCT";
constexpr char kTokenFileName[] = "QISToken.tmp";
constexpr char kConfigFileName[] = "lctConfig.xml";
constexpr char kArchivePrefix[] = "TalvoLogs";
// With a pause of 100 after each failed attempt, 20 attempts pause for 2000 in all; a tool not
// seen by then keeps its process id unknown for the run.
constexpr int kProcessIdAttempts = 20;
constexpr platform::Timing::Nominal kProcessIdPause{100};
// How long the destructor waits for the work thread between two kills of the
// tool: a tool started just after one kill is caught by the next.
constexpr platform::Timing::Nominal kStopPause{100};

int64_t NowSeconds() {
  return static_cast<int64_t>(std::time(nullptr));
}

// Works on a copy, because AppendPathComponent extends its first argument in place.
std::string Join(const std::string& folder, const std::string& name) {
  std::string path = folder;
  FileUtils::AppendPathComponent(path, name);
  return path;
}

// `CryptUtils::GetCANameChain` answers true when it could not read a verified
// chain; this says what it found.
bool ReadVerifiedChain(const std::string& path, std::string& chain) {
  return !CryptUtils::GetCANameChain(path, chain);
}

// A new file holding the token and nothing else: never over an existing name
// or through a link, 0600, and handed to the user the tool runs as.
bool WriteTokenFile(const std::string& path, const std::string& token, std::optional<uid_t> uid,
                    gid_t gid) {
  platform::UniqueFd fd(
      open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid())
    return false;
  // The umask can take bits away from the mode given to open; fchmod sets exactly 0600 whatever
  // the umask is.
  bool written = fchmod(fd.get(), 0600) == 0;
  // Only root can give a file away, and only a known user other than root needs it. Ownership
  // changes before the first byte of the token is written; without a uid the file stays with its
  // maker.
  if (written && uid && geteuid() == 0 && *uid != 0)
    written = fchown(fd.get(), *uid, gid) == 0;
  // A write may take fewer bytes than asked, so the loop goes on from offset. An empty token skips
  // the loop and leaves an empty file, which counts as written.
  for (size_t offset = 0; written && offset < token.size();) {
    const ssize_t count = write(fd.get(), token.data() + offset, token.size() - offset);
    if (count < 0 && errno == EINTR)
      continue;
    // A count of zero is a failure as well, otherwise the loop would spin without moving offset.
    written = count > 0;
    if (written)
      offset += static_cast<size_t>(count);
  }
  // A half-written token is not left behind. The name is known to be ours here, since an open that
  // met an existing file has returned already.
  if (!written)
    unlink(path.c_str());
  return written;
}

// One `log` element with its id, empty text, its text children and the
// element that carries attributes only.
struct LogEntry {
  // The fields are written by getLCTConfigXml in its own element order, which is not quite the
  // order here; id and getfull become attributes, the paths become child elements.
  const char* id;
  const char* rootPath;
  const char* extendedPath;  // null: none
  const char* destination;
  const char* getfull;
  // True adds a nested restrictFiles element after the folder element.
  bool restrictFiles;
};

}  // namespace

LctWorkflowHandler::~LctWorkflowHandler() {
  // Held to the end, so no start can make a new thread while this one is being waited for.
  std::lock_guard start(startMutex_);
  // Set before the wait: the downloader holds a pointer to this flag, and the work thread tests it
  // before it launches the tool and before it reports.
  stop_.store(true);
  stopProcessIdSearch_.store(true);
  // A zero handle means that there is no thread to stop or join.
  if (lctThread_.getHandle() != pthread_t{}) {
    std::unique_lock lock(workMutex_);
    while (working_) {
      // Only our own tool, by its place in our working folder: a program of
      // that name elsewhere (another user's, another installer's) is not ours.
      if (!done_.load() && !lctFolder_.empty()) {
        // The kill runs without the lock, because threadMain needs workMutex_ to clear working_
        // and should not have to wait for a process scan.
        lock.unlock();
        ProcessUtils::KillProcessesByName(kToolName, lctFolder_ + "/", true);
        lock.lock();
      }
      // Wakes early when threadMain signals the end, otherwise after the pause for another kill;
      // the loop tests working_ again either way.
      workEnded_.wait_for(lock, platform::Timing::Real(kStopPause));
    }
    lock.unlock();
    // working_ is false but the thread may still be returning from threadMain, so its end is
    // awaited before the members it uses go.
    lctThread_.join();
  }
  // Usually the work thread has deleted the file already; this is the second try for one whose
  // unlink failed, as tokenPath_ is kept in that case.
  deleteTokenFile();
}

void LctWorkflowHandler::startLctWorkflow(const std::string& errorCodeText) {
  // Covers the whole start, so two requests cannot both find working_ false and both make a folder
  // and a thread.
  std::lock_guard start(startMutex_);
  InstallerLog(nelvo::kLogInfo, kClass, "Inside startLctWorkflow, LCT workflow started.");
  {
    std::lock_guard lock(workMutex_);
    if (working_) {
      InstallerLog(nelvo::kLogWarn, kClass,
                   "Inside startLctWorkflow, a log collection is running: request ignored.");
      return;
    }
  }
  // The previous run's thread has ended; it is joined before its folder goes.
  if (lctThread_.getHandle() != pthread_t{})
    lctThread_.join();

  IApplicationContext* context = IApplicationContext::getInstance();
  IWorkflowManager* workflow = context ? context->getWorkflowManager() : nullptr;
  // Marks the collection as wanted. performPostLCtWorkflowActions looks at the flag again at the
  // end, and if it has been cleared meanwhile shows no completion and looks for no archive.
  if (workflow)
    workflow->logCollectionRunning.store(true);
  errorCodeText_ = errorCodeText;
  done_.store(false);
  // An id left from an earlier run would make the archive search look for that run's file.
  lctProcessId_.clear();
  // Taken before the folder is made, so a report of a folder that could not
  // be made counts from now rather than from the epoch.
  startTime_.store(NowSeconds());

  std::string folder;
  if (!makeWorkingFolder(folder)) {
    // No thread exists yet, so the failure is reported on the calling thread and working_ stays
    // false, which leaves the way free for another request.
    performPostLCtWorkflowActions(kFolderFailed);
    return;
  }
  lctFolder_ = folder;
  if (context) {
    if (IViewMediatorUIMac* window = context->getViewMediatorUIMac())
      window->setCloseButtonEnabled(window->getMainWindow(), true);
    if (IViewMediator* mediator = context->getViewMediator())
      mediator->showLCTProgress();
  }
  // Taken again so that the reported duration covers the work alone, without the time spent on
  // clearing and making the folder.
  startTime_.store(NowSeconds());

  {
    std::lock_guard lock(workMutex_);
    // Set before the thread is made: if the thread set it itself, the destructor or a second
    // request could come in between and take the run for ended.
    working_ = true;
  }
  if (!lctThread_.create(&LctWorkflowHandler::threadMain, this)) {
    InstallerLog(nelvo::kLogWarn, kClass,
                 "Inside startLctWorkflow, failed to create a new Lct thread.");
    // Runs the whole collection before returning, with startMutex_ held; threadMain clears
    // working_ at its end just as it does on a thread.
    threadMain(this);
  }
}

void LctWorkflowHandler::threadMain(void* self) {
  auto* handler = static_cast<LctWorkflowHandler*>(self);
  handler->downloadLCTandCollectLogs();
  // The lock spans the change and the signal, so the destructor cannot miss the signal between its
  // test of working_ and its wait.
  std::lock_guard lock(handler->workMutex_);
  handler->working_ = false;
  handler->workEnded_.notify_all();
}

// Asked anew by each step that needs it. With administrator rights and no console user, uid stays
// empty, and the steps that would open a file or folder to that user leave it with its owner.
LctWorkflowHandler::ToolUser LctWorkflowHandler::toolUser() const {
  ToolUser user;
  IApplicationContext* context = IApplicationContext::getInstance();
  user.deElevated = context && context->isAdmin;
  if (user.deElevated) {
    if (std::optional<platform::UserAccount> console = platform::ConsoleUser()) {
      user.uid = console->uid;
      user.gid = console->gid;
    }
  } else {
    user.uid = geteuid();
    user.gid = getegid();
  }
  return user;
}

// Sets folder before the later steps can fail, so the caller may use it only when the answer is
// true. What an earlier run left under the name is deleted first.
bool LctWorkflowHandler::makeWorkingFolder(std::string& folder) {
  IApplicationContext* context = IApplicationContext::getInstance();
  const std::string parent = context ? context->getTempExtractionPath() : std::string();
  if (parent.empty() || !FileUtils::CreateDirectoryRecursive(parent, nullptr, false))
    return false;
  folder = Join(parent, kFolderName);
  // lstat sees a link itself, so even a dangling link counts as existing and has to be removed
  // before the folder is made.
  struct stat existing {};
  if (lstat(folder.c_str(), &existing) == 0 &&
      !FileUtils::DeleteDirectory(folder, true, nullptr, false, true))
    return false;

  // The steps below work relative to this descriptor, so they stay in the same directory even if
  // the path is renamed or replaced meanwhile.
  platform::UniqueFd parentFd(
      open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!parentFd.valid())
    return false;
  const ToolUser user = toolUser();
  // Narrower than user.deElevated: permissions are widened only when the user is known, this
  // process is root and the user is not.
  const bool deElevated = user.uid && geteuid() == 0 && *user.uid != 0;
  if (deElevated) {
    // The de-elevated tool must reach its folder: others may search the
    // run's temporary folder, never write it, whatever the umask made of it.
    struct stat status {};
    // Takes write from group and others and gives them search: 0700 becomes 0711, 0770 becomes
    // 0751, and 0755 stays as it is.
    if (fstat(parentFd.get(), &status) != 0 ||
        fchmod(parentFd.get(),
               (status.st_mode & 07777 & ~mode_t{S_IWGRP | S_IWOTH}) | S_IXGRP | S_IXOTH) != 0)
      return false;
  }
  // Fails when the name exists, so a folder that someone made after the deletion above is not
  // taken over.
  if (mkdirat(parentFd.get(), kFolderName, 0700) != 0)
    return false;
  // Root keeps the folder its own (the tool, as the user, may read and run
  // what lies in it): the package is unpacked, checked and configured where
  // nobody else can write, so the tool checked is the tool run and no file
  // root writes there can have been swapped for a link.
  platform::UniqueFd fd(
      openat(parentFd.get(), kFolderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // The folder is born 0700 and is widened to 0755 only through its own descriptor, when another
  // user's tool has to reach it.
  if (!fd.valid() || fchmod(fd.get(), deElevated ? 0755 : 0700) != 0) {
    unlinkat(parentFd.get(), kFolderName, AT_REMOVEDIR);
    return false;
  }
  return true;
}

// The body of the work thread. A run that is told to stop returns before the report; otherwise
// performPostLCtWorkflowActions is called once, with the last step's code.
void LctWorkflowHandler::downloadLCTandCollectLogs() {
  std::string toolPath;
  int32_t code = downloadLCT(toolPath);
  if (stopping())
    return;
  if (code == kSuccess) {
    InstallerLog(nelvo::kLogInfo, kClass, "Inside downloadLCTandCollectLogs, LCT downloaded.");
    std::string configPath;
    code = createLCTConfigFile(lctFolder_, configPath);
    // A stop seen here leaves code at kSuccess without a launch; the test after the token's
    // deletion then returns, so that value is never reported.
    if (code == kSuccess && !stopping())
      code = launchLCTBinary(toolPath, configPath);
    // The token is needed only while the tool runs.
    deleteTokenFile();
    if (stopping())
      return;
  }
  performPostLCtWorkflowActions(code);
}

// Fills toolPath once the package is unpacked and returns kSuccess only when the executable
// exists, its chain could be read and the publisher is the maker. Nothing from the package is run
// before that.
int32_t LctWorkflowHandler::downloadLCT(std::string& toolPath) {
  IApplicationContext* context = IApplicationContext::getInstance();
  IFeaturesData* features = context ? context->getFeaturesData() : nullptr;
  IAssetDownloader* downloader = context ? context->getAssetDownloader() : nullptr;
  const std::string manifestUrl = features ? features->getLctManifestUrl() : std::string();
  // The tool is fetched over TLS only.
  if (StringUtils::ToLower(manifestUrl.substr(0, 8)) != "https://") {
    InstallerLog(nelvo::kLogError, kClass,
                 "Inside downloadLCT, refused a manifest URL that is not https: %s",
                 manifestUrl.c_str());
    return kDownloadFailed;
  }
  // The address of stop_ lets the destructor end a download in progress.
  if (!downloader || !downloader->downloadPackage(manifestUrl, lctFolder_, &stop_)) {
    InstallerLog(nelvo::kLogError, kClass, "Inside downloadLCT, LCT download fails");
    return kDownloadFailed;
  }
  toolPath = Join(lctFolder_, kToolExecutable);
  bool isDirectory = false;
  // The package may have arrived without the expected bundle inside; a directory at the
  // executable's path counts as missing too.
  if (!FileUtils::PathExistsIsDirectory(toolPath, isDirectory) || isDirectory) {
    toolPath.clear();
    return kToolMissing;
  }
  std::string chain;
  if (!ReadVerifiedChain(toolPath, chain)) {
    InstallerLog(nelvo::kLogError, kClass,
                 "Inside downloadLCT, could not get the CANameChain of the LCT %s",
                 toolPath.c_str());
    return kChainUnreadable;
  }
  // A readable chain shows only that somebody signed the file; this test asks whether that was the
  // maker.
  if (CryptUtils::IsMakerPublisher(chain)) {
    InstallerLog(nelvo::kLogInfo, kClass, "Inside downloadLCT, LCT validation successful");
    return kSuccess;
  }
  InstallerLog(nelvo::kLogError, kClass,
               "Inside downloadLCT, LCT validation failed, certificate didnt match to Talvo "
               "certificate! CANameChain: %s",
               chain.c_str());
  return kNotMakerSigned;
}

// Writes the token file first, because the configuration carries its path. Without a profile the
// token is empty and the file is made all the same.
int32_t LctWorkflowHandler::createLCTConfigFile(const std::string& folder,
                                                std::string& configPath) {
  IApplicationContext* context = IApplicationContext::getInstance();
  IUserProfile* profile = context ? context->getUserProfile() : nullptr;
  const std::string token = profile ? profile->accessToken : std::string();
  const ToolUser user = toolUser();
  const std::string tokenPath = Join(folder, kTokenFileName);
  if (!WriteTokenFile(tokenPath, token, user.uid, user.gid)) {
    InstallerLog(nelvo::kLogError, kClass,
                 "Inside createLCTConfigFile, could not make QisToken file");
    return kTokenFileFailed;
  }
  // Remembered as soon as the file exists, so the caller's deleteTokenFile removes it even when a
  // later step here fails.
  tokenPath_ = tokenPath;
  InstallerLog(nelvo::kLogInfo, kClass, "Inside createLCTConfigFile, token file created");

  NelvoUtils::XMLParser document;
  if (!getLCTConfigXml(tokenPath, document))
    return kConfigFileFailed;
  const std::string path = Join(folder, kConfigFileName);
  struct stat status {};
  // lstat looks at the entry itself. A link is removed before saving, so the configuration is not
  // written through it to some other file.
  if (lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode) && unlink(path.c_str()) != 0) {
    InstallerLog(nelvo::kLogError, kClass,
                 "Inside createLCTConfigFile, could not delete symlink xml at path = %s",
                 path.c_str());
    return kConfigFileFailed;
  }
  if (!document.saveXMLToFile(path, false)) {
    InstallerLog(nelvo::kLogWarn, kClass,
                 "Inside createLCTConfigFile, could not write xml at path = %s ", path.c_str());
    return kConfigFileFailed;
  }
  InstallerLog(nelvo::kLogInfo, kClass, "Inside createLCTConfigFile, configXml file created");
  // Set only on success; launchLCTBinary takes an empty path for a missing configuration.
  configPath = path;
  return kSuccess;
}

// Builds a logs root with five log children: one carrying the token file's path, then one for each
// row of the table below.
bool LctWorkflowHandler::getLCTConfigXml(const std::string& tokenPath,
                                         NelvoUtils::XMLParser& document) {
  if (!document.initWithXMLString("<logs/>")) {
    InstallerLog(nelvo::kLogError, kClass,
                 "Inside getLCTConfigXml, could not make root node with initWithString");
    return false;
  }
  NelvoUtils::XMLNodeHandle root = nullptr;
  if (!document.getRootNode(root) || root == nullptr) {
    InstallerLog(nelvo::kLogError, kClass, "Inside getLCTConfigXml, not able to retrieve rootnode");
    return false;
  }
  NelvoUtils::XMLNodeHandle qis = nullptr;
  // Each call runs only if the one before it succeeded, so the handle qis is not used before it
  // has been filled.
  bool made = document.addChildToNode("log", "", root, qis) &&
              document.addAttributeToNode(qis, "id", "QIS") &&
              document.addAttributeToNode(qis, "value", tokenPath);
  // Two rows share the id Vandry; they differ in root path and destination, so both are written.
  const LogEntry entries[] = {
      {"Vandry", "userLogs", "Vandry/", "LogCollectorPath_userTemp", "TRUE", false},
      {"Vandry", "LibraryLogs", "Vandry/", "LogCollectorPath_systemTemp", "TRUE", false},
      {"KVLClient.log", "userLogs", nullptr, "LogCollectorPath_userTemp", "FALSE", true},
      {"KVLClientFolder", "userLogs", "KVL", "LogCollectorPath_userTemp/KVL/", "TRUE", false},
  };
  for (const LogEntry& entry : entries) {
    NelvoUtils::XMLNodeHandle log = nullptr;
    NelvoUtils::XMLNodeHandle folder = nullptr;
    // Starting with made means that one failure skips the remaining calls of this row and of the
    // rows after it. A null extendedPath counts as success and adds no element.
    made = made && document.addChildToNode("log", "", root, log) &&
           document.addAttributeToNode(log, "id", entry.id) &&
           document.addChildToNode("root_path", entry.rootPath, log) &&
           (!entry.extendedPath ||
            document.addChildToNode("extended_path", entry.extendedPath, log)) &&
           document.addChildToNode("destination_folder", entry.destination, log) &&
           document.addChildToNode("folder", "", log, folder) &&
           document.addAttributeToNode(folder, "value", "TRUE") &&
           document.addAttributeToNode(folder, "getfull", entry.getfull);
    if (made && entry.restrictFiles) {
      NelvoUtils::XMLNodeHandle restrictFiles = nullptr;
      NelvoUtils::XMLNodeHandle names = nullptr;
      NelvoUtils::XMLNodeHandle name = nullptr;
      made = document.addChildToNode("restrictFiles", "", log, restrictFiles) &&
             document.addAttributeToNode(restrictFiles, "value", "FALSE") &&
             document.addChildToNode("restrictFileNames", "", restrictFiles, names) &&
             document.addChildToNode("restrictFileName", "", names, name) &&
             document.addAttributeToNode(name, "value", "KVL");
    }
  }
  return made;
}

// Runs the tool to its end while a second thread looks for its process id, and returns either an
// outcome code or the tool's own exit status.
int32_t LctWorkflowHandler::launchLCTBinary(const std::string& toolPath,
                                            const std::string& configPath) {
  if (toolPath.empty()) {
    InstallerLog(nelvo::kLogError, kClass, "Inside launchLCTBinary, LctBinary path invalid");
    return kToolMissing;
  }
  if (configPath.empty()) {
    InstallerLog(nelvo::kLogError, kClass, "Inside launchLCTBinary, lctConfigXml  path invalid");
    return kConfigFileFailed;
  }
  const std::vector<std::string> arguments = {"sourceApp=LCA", "hostName=VDDI",
                                              "configFile=" + configPath};

  // The previous launch left this flag true, which would end the new search before its first look.
  stopProcessIdSearch_.store(false);
  // Started before the tool, because the launch call returns only after the tool has exited and
  // its process can no longer be found. A failure here is tolerated: the archive search can manage
  // without an id.
  if (!processIdThread_.create(&LctWorkflowHandler::processIdThreadMain, this))
    InstallerLog(nelvo::kLogWarn, kClass,
                 "Inside launchLCTBinary, failed to create lctProcessIDThread.");

  IApplicationContext* context = IApplicationContext::getInstance();
  nelvo::Logger* logger = context ? context->getLogger() : nullptr;
  int64_t errorCode = 0;
  int64_t exitStatus = 0;
  // Administrator rights must not pass to the tool, so they select the launch that runs it as the
  // console user.
  const bool launched = toolUser().deElevated
                            ? ProcessUtils::LaunchProcessDeElevated(toolPath, arguments, errorCode,
                                                                    true, exitStatus, false, logger)
                            : ProcessUtils::LaunchProcess(toolPath, arguments, errorCode, true,
                                                          exitStatus, false, logger);
  // The search ends within one pause once told; it is joined before its
  // result is read.
  stopProcessIdSearch_.store(true);
  if (processIdThread_.getHandle() != pthread_t{})
    processIdThread_.join();
  if (!launched) {
    InstallerLog(nelvo::kLogError, kClass, "Inside launchLCTBinary, launch failed %d",
                 static_cast<int>(errorCode));
    return kLaunchFailed;
  }
  InstallerLog(nelvo::kLogInfo, kClass, "Inside launchLCTBinary, LCT launched successfully");
  // An exit status of 0 equals kSuccess and leads on to the archive search; any other value ends
  // up in the event as the sub error code.
  return static_cast<int32_t>(exitStatus);
}

void LctWorkflowHandler::processIdThreadMain(void* self) {
  auto* handler = static_cast<LctWorkflowHandler*>(self);
  for (int attempt = 0; attempt < kProcessIdAttempts; ++attempt) {
    // The stop flag is tested first, so once the tool has exited no further process list is
    // fetched.
    if (handler->stopProcessIdSearch_.load() || handler->getLCTProcessID())
      return;
    platform::Timing::Sleep(kProcessIdPause);
  }
}

// Stores the id as text, since it is later looked for inside file names. Writes lctProcessId_
// without a lock; launchLCTBinary joins the search thread before anyone reads it.
bool LctWorkflowHandler::getLCTProcessID() {
  std::vector<RunningProcessInfo> processes;
  ProcessUtils::GetRunningProcesses(processes);
  // Our tool runs from our working folder; one of that name elsewhere is not
  // the one whose archive is looked for.
  const std::string inFolder = lctFolder_ + "/";
  for (const RunningProcessInfo& process : processes) {
    // The folder ends in a slash, so a neighbour such as LCT2 does not match; a path shorter than
    // the folder compares as different.
    if (process.bundleName == kToolName &&
        process.executablePath.compare(0, inFolder.size(), inFolder) == 0) {
      lctProcessId_ = std::to_string(process.pid);
      InstallerLog(nelvo::kLogInfo, kClass, "Inside getLCTProcessID, LCT process ID received.");
      return true;
    }
  }
  return false;
}

// Looks in the LCT folder under the user's logs, not in the working folder of the same name. The
// process id picks the file when it is known; otherwise only a single file is clear enough.
int32_t LctWorkflowHandler::getUploadedLogFileName(std::string& name) {
  InstallerLog(nelvo::kLogInfo, kClass, "Inside getUploadedLogFileName.");
  std::string folder;
  bool isDirectory = false;
  // The order matters: folder is filled by the first call and extended in place by the third, and
  // only then tested as a directory.
  if (!NelvoUtils::GetKnownFolderPath(NelvoUtils::KnownFolder::kUserLogs, folder) ||
      folder.empty() || !FileUtils::AppendPathComponent(folder, kFolderName) ||
      !FileUtils::PathExistsIsDirectory(folder, isDirectory) || !isDirectory) {
    InstallerLog(nelvo::kLogError, kClass,
                 "Inside getUploadedLogFileName, not able to get Logs file Dir");
    return kArchiveUnknown;
  }
  std::vector<std::string> entries;
  FileUtils::GetFilesInDirectory(folder, entries, true);
  std::vector<std::string> files;
  for (const std::string& entry : entries) {
    bool entryIsDirectory = false;
    if (FileUtils::PathExistsIsDirectory(entry, entryIsDirectory) && !entryIsDirectory)
      files.push_back(entry);
  }
  if (files.empty()) {
    InstallerLog(nelvo::kLogError, kClass,
                 "Inside getUploadedLogFileName, no Logs file preset in Dir %s", folder.c_str());
    return kArchiveUnknown;
  }

  // The tool may have come and gone between two looks of the search. With several files there is
  // no telling which one belongs to this run.
  if (lctProcessId_.empty()) {
    if (files.size() > 1) {
      InstallerLog(nelvo::kLogError, kClass,
                   "Inside getUploadedLogFileName, process ID unknown and Multiple Logs file "
                   "present ");
      return kArchiveUnknown;
    }
    const size_t prefix = files.front().find(kArchivePrefix);
    if (prefix == std::string::npos)
      return kArchiveUnknown;
    // Cuts off what stands before the prefix: logs/TalvoLogs_7.zip is reported as TalvoLogs_7.zip.
    name = files.front().substr(prefix);
    return kSuccess;
  }
  // The first file whose name holds both the process id and the prefix wins. With id 4312,
  // x_TalvoLogs_4312.zip gives TalvoLogs_4312.zip, and a name without 4312 is passed over.
  for (const std::string& file : files) {
    std::string fileName;
    if (!FileUtils::GetLastPathComponent(file, fileName) || fileName.empty()) {
      InstallerLog(nelvo::kLogWarn, kClass,
                   "Inside getUploadedLogFileName, not able to get Logs file name");
      continue;
    }
    if (fileName.find(lctProcessId_) == std::string::npos)
      continue;
    const size_t prefix = fileName.find(kArchivePrefix);
    if (prefix == std::string::npos) {
      InstallerLog(nelvo::kLogWarn, kClass,
                   "Inside getUploadedLogFileName, TalvoLogs prefix not present in log file name "
                   "%s",
                   fileName.c_str());
      continue;
    }
    name = fileName.substr(prefix);
    return kSuccess;
  }
  // Even a single file is not accepted when the id is known and does not appear in its name.
  return kArchiveUnknown;
}

// Ends a run on whichever thread it is called: updates the window if the collection is still
// wanted, then sends the event in either case.
void LctWorkflowHandler::performPostLCtWorkflowActions(int32_t code) {
  InstallerLog(nelvo::kLogInfo, kClass, "Inside performPostLCtWorkflowActions.");
  IngestWrapper::EventParams params;
  params[EventField::kErrorCode] = errorCodeText_;
  params[EventField::kCount] = std::to_string(NowSeconds() - startTime_.load());

  IApplicationContext* context = IApplicationContext::getInstance();
  IWorkflowManager* workflow = context ? context->getWorkflowManager() : nullptr;
  std::string archive;
  if (workflow && workflow->logCollectionRunning.load()) {
    // From here on the tool has ended, so the destructor waits for the thread without killing
    // anything.
    done_.store(true);
    if (IViewMediator* mediator = context->getViewMediator())
      mediator->showLCTComplete();
    // A successful tool whose archive cannot be named turns into kArchiveUnknown, and the event
    // then reports an error.
    if (code == kSuccess)
      code = getUploadedLogFileName(archive);
    if (code != kSuccess)
      params[EventField::kSubErrorCode] = std::to_string(code);
  } else {
    params[EventField::kSubErrorCode] = std::to_string(kNoLongerWanted);
  }
  // The archive name stays empty unless the search above found one.
  IngestWrapper::getInstance()->sendEvent(
      "", "Log Collection", code != kSuccess ? "error" : "success", "log", archive, params);
}

// Forgets the path once the file is gone, whether deleted here or absent already. After any other
// failure the path is kept, so a later call tries again.
void LctWorkflowHandler::deleteTokenFile() {
  if (!tokenPath_.empty() && unlink(tokenPath_.c_str()) == 0)
    tokenPath_.clear();
  else if (!tokenPath_.empty() && errno == ENOENT)
    tokenPath_.clear();
}
