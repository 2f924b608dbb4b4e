#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/spawn.h"
#include "platform/timing.h"

namespace talvo::kvl::internal {

// The library's platform layer: free functions grouped under one name, which
// is also the class name they log under. Results are 0 for success (1 unless
// said otherwise for failure); an output is written only on success unless a
// function says otherwise. Every host fact comes from the host layer.
class OSUtils {
 public:
  OSUtils() = delete;

  // Names the calling thread "com.talvo.kvl-" + name + "-" + its handle
  // ("0x" and lower-case hex digits; no name: "com.talvo.kvl-0x..."); returns
  // the name it had before (at most 64 bytes).
  static std::string SetThreadName(const std::string& name);
  // Gives the calling thread `name` as it stands.
  static void RestoreThreadName(const std::string& name);

  // The SHA-256 (64 lower-case hex digits) of the machine's identifier, or a
  // fixed fallback when there is none. Always 0.
  static int32_t GetHashedSerialNumber(std::string& text);
  // The SHA-256 of the console user's name followed by the hashed serial
  // number, or a second fixed fallback without a console user: 0, or 1 when
  // hashing failed.
  static int32_t GetOsUserIdHash(std::string& text);

  // RC4 under `key`; DecryptData inverts EncryptData. 1 for a key that is
  // empty or longer than 256 bytes. The virtual-environment flag is unused
  // here.
  static int32_t EncryptData(const std::string& data, const std::string& key,
                             bool virtualEnvironment, std::string& result);
  static int32_t DecryptData(const std::string& data, const std::string& key,
                             bool virtualEnvironment, std::string& result);

  // "MAC": the services expect it. Always 0.
  static int32_t GetPlatformName(std::string& text);
  static int32_t GetOsVersionNumbers(int64_t& major, int64_t& minor, int64_t& patch);
  // "major.minor.patch".
  static int32_t GetOsVersion(std::string& text);
  // "WK-" + the web engine's version, else "WK-UNKNOWN"; found once per
  // process. Always 0.
  static int32_t GetEmbeddedBrowserVersion(std::string& text);
  // A new random UUID text (8-4-4-4-12 lower-case hexadecimal): 0, or 1 when
  // no random bytes can be had.
  static int32_t CreateUuid(std::string& text);
  // Sets `text` to "unknown-machine", then to the machine name when one is
  // found: 0 when found, 255 when not.
  static int32_t GetMachineName(std::string& text);
  // Whether the process runs in a virtual desktop: never here. Always 0.
  static int32_t DetectVirtualEnvironment(bool& flag);
  // Sets `flag` to false, then to the SyncAuth entry of the process's own
  // user's preference file: 0 when the file and the entry exist, 1 otherwise.
  static int32_t ReadSyncAuthPreference(bool& flag);

  // The process's private temporary folder (host layer): 0, or 1 when none
  // can be had.
  static int32_t GetTempFolder(std::string& path);
  // The console user's home, else the process user's. Never switches the
  // process's user.
  static bool GetConsoleUserHomeFolder(std::string& path);
  // Makes the console user the owner of the item at `path` (group unchanged),
  // through a descriptor opened without following a link at its end: 0, or 1
  // without a console user or when that fails.
  static int32_t GiveToConsoleUser(const std::string& path);

  // The user's log folder, made when missing (0700, from the home's
  // descriptor, links refused; a folder of another user is refused).
  static int32_t GetUserLogsFolder(std::string& path);
  // Its "KVL" folder, made the same way, then given to the console user: the
  // path is written when the folder is there, and the result is that of the
  // hand-over.
  static int32_t GetLogFolder(std::string& path);
  // Makes a folder in the console user's home (or the process user's) as the
  // library's folders are made: 0 or 1.
  static int32_t MakeUserFolder(const std::string& path);
  // The user library folder's "KVL" folder, made the same way.
  static int32_t GetLibraryDataFolder(std::string& path);
  // The user application-support folder (not made): 1 without a home.
  static int32_t GetUserApplicationSupportFolder(std::string& path);
  // The machine-wide application-support folder + "/Talvo/".
  static int32_t GetMakerSharedFolder(std::string& path);

  // True for an empty path, nothing there, or a folder.
  static bool IsMissingFile(const std::string& path);
  // True for an empty path, nothing there, or something that is no folder.
  static bool IsMissingFolder(const std::string& path);

  // There are no app-group containers here: 1, with the error logged.
  static int32_t GetSandboxedFolderPath(std::string& path);
  // So there is no sandboxed flag file either: 1.
  static int32_t GetSandboxedFlagFilePath(std::string& path);

  // Makes the folder and its missing parents, each set to 0775 on its own
  // descriptor (a link is refused): 0 or 1.
  static int32_t CreateFolderRecursive(const std::string& path);

  // Reads 14 digits (year, month, day, hour, minute, second) as a UTC time
  // and gives its microseconds since 1970: 0, or 1 when the text is shorter.
  static int32_t ParseDateTime(const std::string& text, int64_t& time);

  // Tests stand a double in for these answers (null gives them back).
  class Double {
   public:
    virtual ~Double() = default;
    virtual int32_t GetMachineName(std::string& text) = 0;
    virtual int32_t GetOsUserIdHash(std::string& text) = 0;
    virtual int32_t ReadSyncAuthPreference(bool& flag) = 0;
    virtual int32_t DetectVirtualEnvironment(bool& flag) = 0;
    virtual int32_t CreateUuid(std::string& text) = 0;
  };
  static void SetDoubleForTesting(Double* fake);
};

// Starts the program at `programPath` with `arguments` (argv, no shell).
// With `capture`: reads its standard output and standard error together until
// both end, waits for it, logs any standard-error text, and reads the
// helper's answer from standard output: `status` is the leading number before
// the first "@KeyChainSeparator@" (of the whole text when there is none), and
// the text after the separator replaces `output` unless it is empty or starts
// with a line feed. Without: runs it in its own folder with both outputs
// discarded and does not wait (it is still reaped when it ends).
// 0 when started, 1 otherwise.
int32_t CreateNewProcess(const std::string& programPath, const std::vector<std::string>& arguments,
                         int32_t& status, std::string& output, bool capture);

// How a bounded run of a program answered.
struct ProcessAnswer {
  // How it ended; `killedAtLimit` when it was still running at the limit.
  platform::ProcessExit exit;
  // Its standard output began with a decimal number (an optional sign, then
  // a digit), so `status` was read from it rather than defaulted to 0.
  bool numbered = false;
};

// CreateNewProcess with capture, waiting at most `limit` (nominal): a program
// still running then is killed by its pid and reaped. `status` and `output`
// are read from what it wrote by the same rule; `answer` tells how it ended.
// 0 when started, 1 otherwise.
int32_t CreateNewProcessWithin(const std::string& programPath,
                               const std::vector<std::string>& arguments, int32_t& status,
                               std::string& output, platform::Timing::Nominal limit,
                               ProcessAnswer& answer);

}  // namespace talvo::kvl::internal
