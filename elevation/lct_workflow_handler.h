#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "api/elevation.h"
#include "nelvoutils/posix_thread.h"

namespace NelvoUtils {
class XMLParser;
}

// Runs the maker's log collector after a failed installation the user quits
// with logs: downloads the tool's package (the context's asset downloader and
// the log collector's manifest URL, https only), checks that the tool's executable is
// signed by the maker, writes the access token and the tool's configuration
// into a working folder, runs the tool (as the console user when the
// installer has administrator rights), finds the archive it uploaded and
// reports the outcome as an ingest event ("Log Collection"). Made by the
// application context on first use, in the windowed parent.
//
// The working folder ("LCT" in the run's temporary folder) is made afresh for
// each run and only its maker can write it: 0700, or, when root runs the tool
// as the console user, root's 0755; the token file in it is 0600, the tool's
// user's, and deleted as soon as the tool has exited (and by the destructor).
// The tool is unpacked, checked and run inside that folder, so the file
// checked is the file run.
//
// Threads: the work runs on a thread of its own; while the tool runs, a second
// thread looks for its process id. The destructor stops both: it sets a stop
// flag, ends a running download, kills a running tool and joins the work
// thread, which then ends without further steps and without the report (the
// teardown has destroyed the analytics wrappers by then).
class LctWorkflowHandler : public ILctWorkflowHandler {
 public:
  // The outcome codes of a run (the event's sub error code); any other code
  // is the tool's exit status.
  enum Outcome : int32_t {
    kSuccess = 0,
    kDownloadFailed = 1,
    kToolMissing = 2,
    kChainUnreadable = 3,
    kNotMakerSigned = 4,
    kTokenFileFailed = 5,
    kConfigFileFailed = 6,
    kLaunchFailed = 9,
    kArchiveUnknown = 10,
    kNoLongerWanted = 11,
    kFolderFailed = 12,
  };

  // The tool's executable inside the working folder, and the name it runs
  // under (its bundle's name).
  static constexpr char kToolExecutable[] =
      "Log Collector tool.app/Contents/MacOS/Log Collector tool";
  static constexpr char kToolName[] = "Log Collector tool";

  LctWorkflowHandler() = default;
  ~LctWorkflowHandler() override;
  LctWorkflowHandler(const LctWorkflowHandler&) = delete;
  LctWorkflowHandler& operator=(const LctWorkflowHandler&) = delete;

  // Starts a run on the work thread (on the calling thread when the thread
  // cannot be made). A request while a run is still working is ignored.
  void startLctWorkflow(const std::string& errorCodeText) override;

  // The configuration the tool reads: the token file's path and the log
  // folders to collect, in the tool's element and attribute order. False when
  // the document cannot be made.
  static bool getLCTConfigXml(const std::string& tokenPath, NelvoUtils::XMLParser& document);

 private:
  // The user the tool runs as: the console user when the installer has
  // administrator rights (none without one), otherwise this process's user.
  struct ToolUser {
    bool deElevated = false;
    std::optional<uid_t> uid;
    gid_t gid = 0;
  };

  static void threadMain(void* self);
  static void processIdThreadMain(void* self);

  ToolUser toolUser() const;
  // Makes the working folder afresh under the run's temporary folder.
  bool makeWorkingFolder(std::string& folder);
  void downloadLCTandCollectLogs();
  int32_t downloadLCT(std::string& toolPath);
  int32_t createLCTConfigFile(const std::string& folder, std::string& configPath);
  int32_t launchLCTBinary(const std::string& toolPath, const std::string& configPath);
  bool getLCTProcessID();
  int32_t getUploadedLogFileName(std::string& name);
  void performPostLCtWorkflowActions(int32_t code);
  void deleteTokenFile();
  bool stopping() const { return stop_.load(); }

  // Serialises starts with each other and with the destructor.
  std::mutex startMutex_;
  std::string errorCodeText_;
  std::atomic<int64_t> startTime_{0};
  // Written by the process-id thread; read once it has been joined.
  std::string lctProcessId_;
  std::string lctFolder_;
  std::string tokenPath_;
  std::atomic<bool> done_{false};
  PosixThread lctThread_;
  PosixThread processIdThread_;

  std::atomic<bool> stop_{false};
  std::atomic<bool> stopProcessIdSearch_{false};
  // Whether the work thread has ended its run, signalled to the destructor,
  // which kills the tool until it has.
  std::mutex workMutex_;
  std::condition_variable workEnded_;
  bool working_ = false;
};
