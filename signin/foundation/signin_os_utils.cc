/*
 * Answers questions about the machine, the user and the library's folders, and starts helper
 * programs. Most functions fill an out parameter and return 0 for success. The folder queries pick
 * an account in FolderAccount, derive a path in FolderOf and, where the folder is to be made,
 * create and check it in OwnedFolder. Both capturing ways of running a helper meet in
 * RunForAnswer. A test double held in g_double takes over some of the queries as long as it is
 * set.
 */
#include "signin/foundation/signin_os_utils.h"

#include <fcntl.h>
#include <libgen.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>

#include "platform/console_user.h"
#include "platform/machine_identity.h"
#include "platform/os_version.h"
#include "platform/property_list.h"
#include "platform/spawn.h"
#include "platform/thread_name.h"
#include "platform/unique_fd.h"
#include "platform/user_folders.h"
#include "platform/web_engine.h"
#include "signin/foundation/encoding_utils.h"
#include "signin/foundation/kvl_constants.h"
#include "signin/foundation/kvl_lib_context.h"
#include "signin/foundation/log_mutex.h"
#include "signin/foundation/rc4.h"
#include "signin/foundation/shared_locations.h"
#include "signin/foundation/signin_logger.h"
#include "signin/foundation/signin_string_utils.h"

namespace talvo::kvl::internal {
namespace {

// Not owned: a double must outlive its registration, and storing null brings the real answers
// back.
std::atomic<OSUtils::Double*> g_double{nullptr};

constexpr char kThreadNamePrefix[] = "com.talvo.kvl-";
constexpr size_t kThreadNameMax = 64;
// Stand-ins when the machine or the console user cannot be identified; the
// same on every machine.
constexpr char kSerialFallback[] =
    "4f1c9a7e2b6d8035c1e9f7a3d5b2604e8c7a1f9d3b5e2c6a0f4d8b1e7c3a9f52";
constexpr char kOsUserFallback[] =
    "b83e5d1a9c7f2e406d3a8c1f5e9b7d2a4c6e0f8b1d3a5c7e9f2b4d6a8c0e1f37";
constexpr char kPreferenceFile[] = "com.talvo.KVLPrefs.plist";
constexpr char kSyncAuthKey[] = "SyncAuth";
constexpr char kTempFolderName[] = "kvl";
constexpr char kKeyChainSeparator[] = "@KeyChainSeparator@";

// `format` must take exactly two strings, the method and the text.
void LogError(const char* format, const char* method, const char* text) {
  std::lock_guard lock(LogMutex);
  if (Logger* logger = GetLogger("OSUtils", "", ""))
    logger->Error("", format, method, text);
}

// The account whose folders the library uses: the console user, else the
// process's own.
std::optional<platform::UserAccount> FolderAccount() {
  // In a root process this picks the folders of the person at the console instead of root's.
  if (auto console = platform::ConsoleUser())
    return console;
  return platform::EffectiveUser();
}

// Makes the folder from the home's descriptor and gives its descriptor when it
// belongs to the account (or to this process): a folder of anybody else is
// refused, since the library writes into it.
platform::UniqueFd OwnedFolder(const platform::UserAccount& account, const std::string& path) {
  platform::UniqueFd fd = platform::MakeAndOpenFolderInHome(account, path, 0700);
  struct stat st {};
  // Ownership is read from the open descriptor, so the folder checked is the one handed back. The
  // validity test comes first to keep fstat off an empty descriptor.
  if (!fd.valid() || fstat(fd.get(), &st) != 0 ||
      (st.st_uid != account.uid && st.st_uid != geteuid())) {
    return platform::UniqueFd();
  }
  return fd;
}

struct AccountFolder {
  platform::UserAccount account;
  std::string path;
};

// A user-domain folder of the library's account, not made.
std::optional<AccountFolder> FolderOf(platform::StandardDirectory base) {
  std::optional<platform::UserAccount> account = FolderAccount();
  if (!account)
    return std::nullopt;
  std::optional<std::string> folder = platform::UserFolderPath(base, *account);
  if (!folder)
    return std::nullopt;
  return AccountFolder{*account, *folder};
}

int32_t FolderUnder(platform::StandardDirectory base, const char* suffix, std::string& path) {
  std::optional<AccountFolder> found = FolderOf(base);
  if (!found)
    return 1;
  const std::string result = found->path + suffix;
  if (!OwnedFolder(found->account, result).valid())
    return 1;
  // Set after the checks, so a failed call leaves the caller's text as it was.
  path = result;
  return 0;
}

// The start of a run of the helper: argv with the program first. False when
// nothing stands at the path.
bool HelperRequest(const std::string& programPath, const std::vector<std::string>& arguments,
                   platform::SpawnRequest& request) {
  struct stat st {};
  if (programPath.empty() || stat(programPath.c_str(), &st) != 0)
    return false;
  request.program = programPath;
  request.argv.push_back(programPath);
  request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
  return true;
}

bool BeginsWithNumber(const std::string& text) {
  // Stricter than LeadingNumber, which skips blanks: " 7" is read as status 7 but does not count
  // as numbered. A sign needs a digit after it, so "-" alone is false. This lets a caller tell a
  // real 0 from text without a number.
  const size_t digit = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
  return text.size() > digit && std::isdigit(static_cast<unsigned char>(text[digit]));
}

// The leading decimal number as atoi reads it, clamped to 32 bits.
int32_t LeadingNumber(const std::string& text) {
  // strtoll stops at its own 64-bit limits on overflow, so longer numbers are clamped too:
  // "3000000000" gives 2147483647. Text without a number gives 0.
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (value > INT32_MAX)
    return INT32_MAX;
  if (value < INT32_MIN)
    return INT32_MIN;
  return static_cast<int32_t>(value);
}

// The truth of a preference value as a property list's reader reads it.
bool BoolReading(const platform::PropertyListValue& value) {
  using Kind = platform::PropertyListValue::Kind;
  switch (value.kind) {
    case Kind::kBoolean:
      return value.boolean;
    case Kind::kInteger:
      return value.integer != 0;
    case Kind::kReal:
      return value.real != 0;
    case Kind::kString: {
      // Leading blanks, a sign and zeros skipped, "Y", "y", "T", "t" or a
      // digit 1 to 9 mean true.
      size_t i = 0;
      const std::string& text = value.text;
      while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
      if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
      while (i < text.size() && text[i] == '0')
        ++i;
      if (i == text.size())
        return false;
      // "007" stops at '7' and is true, " No" stops at 'N' and is false, and "-0" has already
      // ended above as false.
      const char c = text[i];
      return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
    }
    default:
      return false;
  }
}

// Runs the helper with both outputs captured (until `limit` when given) and
// reads its answer: the status is the leading number of its standard output,
// or of the text before the first separator, and the text after the
// separator replaces `output` unless it is empty or starts with a line feed.
int32_t RunForAnswer(const std::string& programPath, const std::vector<std::string>& arguments,
                     int32_t& status, std::string& output,
                     std::optional<platform::Timing::Nominal> limit, ProcessAnswer& answer) {
  platform::SpawnRequest request;
  if (!HelperRequest(programPath, arguments, request))
    return 1;
  std::string out, err;
  std::optional<platform::ProcessExit> ended =
      platform::RunProcessCapturing(request, out, err, limit);
  if (!ended)
    return 1;
  answer.exit = *ended;
  // Output that is not valid UTF-8 is dropped whole, which leaves status 0 and `numbered` false.
  if (!IsValidUtf8(out))
    out.clear();
  if (!IsValidUtf8(err))
    err.clear();
  answer.numbered = BeginsWithNumber(out);
  status = LeadingNumber(out);
  // Text on standard error is logged but does not make the call fail.
  if (!err.empty())
    LogError("%s: Error from process: %s", "CreateNewProcess", err.c_str());
  const size_t separator = out.find(kKeyChainSeparator);
  if (separator != std::string::npos) {
    status = LeadingNumber(out.substr(0, separator));
    // sizeof counts the closing null, hence the - 1. "0@KeyChainSeparator@abc" gives status 0 and
    // output "abc"; with nothing or a line feed after the separator, `output` keeps what the
    // caller put there.
    const std::string payload = out.substr(separator + sizeof kKeyChainSeparator - 1);
    if (!payload.empty() && payload[0] != '\n')
      output = payload;
  }
  // 0 means that the helper ran and was read, not that it succeeded: that is told by `status` and
  // `answer.exit`.
  return 0;
}

}  // namespace

void OSUtils::SetDoubleForTesting(Double* fake) {
  g_double.store(fake);
}

std::string OSUtils::SetThreadName(const std::string& name) {
  // Cut to 64 characters and returned so that the caller can hand it to RestoreThreadName.
  std::string previous = platform::CurrentThreadName().substr(0, kThreadNameMax);
  char handle[32];
  std::snprintf(handle, sizeof handle, "%p", reinterpret_cast<void*>(pthread_self()));
  std::string full = kThreadNamePrefix;
  // An empty name leaves just the prefix and the thread handle, with no dash between them.
  if (!name.empty())
    full += name + kDash;
  full += handle;
  platform::SetCurrentThreadName(full);
  return previous;
}

void OSUtils::RestoreThreadName(const std::string& name) {
  platform::SetCurrentThreadName(name);
}

int32_t OSUtils::GetHashedSerialNumber(std::string& text) {
  std::string hash;
  std::optional<std::string> serial = platform::MachineSerial();
  // The fallback is stored as it stands, not hashed, and the result is 0 either way, so callers
  // cannot tell the two cases apart.
  if (serial && GetHashOfString(kHashSha256, *serial, hash))
    text = hash;
  else
    text = kSerialFallback;
  return 0;
}

int32_t OSUtils::GetOsUserIdHash(std::string& text) {
  if (Double* fake = g_double.load())
    return fake->GetOsUserIdHash(text);
  std::optional<platform::UserAccount> user = platform::ConsoleUser();
  if (!user) {
    text = kOsUserFallback;
    return 0;
  }
  std::string serial;
  GetHashedSerialNumber(serial);
  std::string hash;
  // The id is the hash of the user name followed by the already hashed serial. Changing the order
  // or the joining would give every user a new id.
  if (!GetHashOfString(kHashSha256, user->name + serial, hash))
    return 1;
  text = hash;
  return 0;
}

int32_t OSUtils::EncryptData(const std::string& data, const std::string& key, bool,
                             std::string& result) {
  // RC4 combines the data with a key stream by exclusive or, so the same transform encrypts and
  // decrypts. The unnamed flag has no effect.
  return Rc4Transform(key, data, result) ? 0 : 1;
}

int32_t OSUtils::DecryptData(const std::string& data, const std::string& key, bool,
                             std::string& result) {
  return Rc4Transform(key, data, result) ? 0 : 1;
}

int32_t OSUtils::GetPlatformName(std::string& text) {
  text = "MAC";
  return 0;
}

int32_t OSUtils::GetOsVersionNumbers(int64_t& major, int64_t& minor, int64_t& patch) {
  std::optional<platform::OsVersion> version = platform::OperatingSystemVersion();
  if (!version)
    return 1;
  major = version->major;
  minor = version->minor;
  patch = version->patch;
  return 0;
}

int32_t OSUtils::GetOsVersion(std::string& text) {
  int64_t major = 0, minor = 0, patch = 0;
  if (GetOsVersionNumbers(major, minor, patch) != 0)
    return 1;
  // Three 64-bit numbers of up to 20 characters, two dots and the closing null need 63 bytes.
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%ld.%ld.%ld", static_cast<long>(major),
                static_cast<long>(minor), static_cast<long>(patch));
  text = buffer;
  return 0;
}

int32_t OSUtils::GetEmbeddedBrowserVersion(std::string& text) {
  static std::once_flag once;
  static std::string cached;
  // The engine is asked once per process, and concurrent first callers wait for that answer.
  // "WK-UNKNOWN" is kept as well, so a failed query is not repeated.
  std::call_once(once, [] {
    std::optional<std::string> version = platform::WebEngineVersion();
    cached = version && !version->empty() ? "WK-" + *version : "WK-UNKNOWN";
  });
  text = cached;
  return 0;
}

int32_t OSUtils::CreateUuid(std::string& text) {
  if (Double* fake = g_double.load())
    return fake->CreateUuid(text);
  unsigned char bytes[16];
  // A short read counts as failure, since the remaining bytes would be unset.
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
    return 1;
  // The upper four bits become the version and the lower four stay random: 0xAB turns into 0x4B.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  // The top two bits become 10, so 0xFF turns into 0xBF.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string uuid;
  for (size_t i = 0; i < sizeof bytes; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the usual groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10)
      uuid += kDash;
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
    uuid += hex;
  }
  text = uuid;
  return 0;
}

int32_t OSUtils::GetMachineName(std::string& text) {
  if (Double* fake = g_double.load())
    return fake->GetMachineName(text);
  // Set before the query, so the caller has a usable name even when 255 is returned.
  text = "unknown-machine";
  std::optional<std::string> name = platform::HostDisplayName();
  if (!name)
    return 255;
  text = *name;
  return 0;
}

int32_t OSUtils::DetectVirtualEnvironment(bool& flag) {
  if (Double* fake = g_double.load())
    return fake->DetectVirtualEnvironment(flag);
  flag = false;
  return 0;
}

int32_t OSUtils::ReadSyncAuthPreference(bool& flag) {
  if (Double* fake = g_double.load())
    return fake->ReadSyncAuthPreference(flag);
  // The flag is false on each failing path; the return value tells a missing preference (1) from
  // one that is set to false (0).
  flag = false;
  // The process's own account, not FolderAccount: a root process reads root's preference even when
  // somebody is at the console.
  std::optional<platform::UserAccount> self = platform::EffectiveUser();
  if (!self)
    return 1;
  std::optional<std::string> library =
      platform::UserFolderPath(platform::StandardDirectory::kLibrary, *self);
  if (!library)
    return 1;
  std::optional<platform::PropertyListValue> preferences =
      platform::ReadPropertyListFile(*library + "/Preferences/" + kPreferenceFile);
  if (!preferences)
    return 1;
  const platform::PropertyListValue* entry = preferences->Find(kSyncAuthKey);
  if (entry == nullptr)
    return 1;
  flag = BoolReading(*entry);
  return 0;
}

int32_t OSUtils::GetTempFolder(std::string& path) {
  std::optional<std::string> folder = platform::PrivateTempFolder(kTempFolderName);
  if (!folder)
    return 1;
  path = *folder;
  return 0;
}

bool OSUtils::GetConsoleUserHomeFolder(std::string& path) {
  std::optional<platform::UserAccount> account = FolderAccount();
  if (!account || account->home.empty())
    return false;
  path = account->home;
  return true;
}

int32_t OSUtils::GiveToConsoleUser(const std::string& path) {
  std::optional<platform::UserAccount> user = platform::ConsoleUser();
  if (!user)
    return 1;
  // O_NOFOLLOW refuses a link as the last part of the path, and O_NONBLOCK keeps the open from
  // waiting for a writer on a named pipe.
  platform::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // Group -1 leaves the group unchanged.
  if (!fd.valid() || fchown(fd.get(), user->uid, static_cast<gid_t>(-1)) != 0)
    return 1;
  return 0;
}

int32_t OSUtils::GetUserLogsFolder(std::string& path) {
  return FolderUnder(platform::StandardDirectory::kUserLogs, "", path);
}

int32_t OSUtils::GetLogFolder(std::string& path) {
  std::optional<AccountFolder> logs = FolderOf(platform::StandardDirectory::kUserLogs);
  if (!logs)
    return 1;
  const std::string folder = logs->path + "/" + kKvl;
  platform::UniqueFd fd = OwnedFolder(logs->account, folder);
  if (!fd.valid())
    return 1;
  // Set before the hand-over below, so a call can return 1 and still have filled in a usable path,
  // for example when nobody is at the console. LogTargetDefault::SetLogFile relies on this and
  // tests the folder instead of the result, while ResolveLogFilePath insists on 0.
  path = folder;
  // Handed over on the descriptor of the folder just checked, never by path.
  std::optional<platform::UserAccount> console = platform::ConsoleUser();
  if (!console || fchown(fd.get(), console->uid, static_cast<gid_t>(-1)) != 0)
    return 1;
  return 0;
}

int32_t OSUtils::MakeUserFolder(const std::string& path) {
  std::optional<platform::UserAccount> account = FolderAccount();
  return account && OwnedFolder(*account, path).valid() ? 0 : 1;
}

int32_t OSUtils::GetLibraryDataFolder(std::string& path) {
  return FolderUnder(platform::StandardDirectory::kLibrary, "/KVL", path);
}

// Gives the path alone: unlike the folder queries built on FolderUnder, it neither makes the
// folder nor checks its owner.
int32_t OSUtils::GetUserApplicationSupportFolder(std::string& path) {
  std::optional<AccountFolder> support = FolderOf(platform::StandardDirectory::kApplicationSupport);
  if (!support)
    return 1;
  path = support->path;
  return 0;
}

int32_t OSUtils::GetMakerSharedFolder(std::string& path) {
  std::optional<std::string> support = platform::StandardFolder(
      platform::StandardDirectory::kApplicationSupport, platform::FolderDomain::kLocal);
  if (!support)
    return 1;
  // The machine-wide folder, not a user's, and with a closing slash, so callers append a name
  // directly.
  path = *support + "/" + kTalvo + "/";
  return 0;
}

bool OSUtils::IsMissingFile(const std::string& path) {
  struct stat st {};
  // Links are followed, and a folder counts as a missing file. So does a path that stat cannot
  // reach, for instance for want of permission.
  return path.empty() || stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode);
}

bool OSUtils::IsMissingFolder(const std::string& path) {
  struct stat st {};
  // The mirror case: a plain file at the path counts as a missing folder.
  return path.empty() || stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
}

int32_t OSUtils::GetSandboxedFolderPath(std::string&) {
  std::lock_guard lock(LogMutex);
  if (Logger* logger = GetLogger("OSUtils", "", ""))
    logger->Error("", "%s: Failed in creating app group folder in mac", "GetSandboxedFolderPath");
  return 1;
}

int32_t OSUtils::GetSandboxedFlagFilePath(std::string& path) {
  std::string folder;
  // GetSandboxedFolderPath logs an error and returns 1 on each call, so this returns here and
  // leaves `path` unchanged.
  if (GetSandboxedFolderPath(folder) != 0 || folder.empty())
    return 1;
  path = folder + "/" + GetSharedLocationSettings().sandboxedFlagFileName;
  return 0;
}

int32_t OSUtils::CreateFolderRecursive(const std::string& path) {
  if (path.empty())
    return 1;
  // dirname may change the text it is given and return a pointer into it, so it works on a copy
  // and its result is copied at once.
  std::string parentText = path;
  const std::string parent = dirname(parentText.data());
  int32_t made = 1;
  // The recursion ends at the first parent that exists, or where dirname gives back its own
  // argument, as it does for "/" and ".".
  if (parent != path && IsMissingFolder(parent))
    made = CreateFolderRecursive(parent);
  // `made` stays 1 unless a parent was made just now, so a failed mkdir under an existing parent
  // ends the call. After a new parent the open below decides.
  if (IsMissingFolder(path) && mkdir(path.c_str(), 0775) != 0 && made != 0)
    return made;
  // The mode is set on the folder itself: a link planted at the path is
  // refused, never followed.
  platform::UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // mkdir's mode is reduced by the umask (0775 under 022 becomes 0755), so it is set again here. A
  // folder that already existed gets the mode too, and the call fails if this process may not
  // change it.
  if (!fd.valid() || fchmod(fd.get(), 0775) != 0)
    return 1;
  return 0;
}

int32_t OSUtils::ParseDateTime(const std::string& text, int64_t& time) {
  // The text is read as YYYYMMDDhhmmss; characters after the first 14 are ignored.
  if (text.size() < 14)
    return 1;
  auto field = [&text](size_t at, size_t length) {
    return std::atoi(text.substr(at, length).c_str());
  };
  struct tm fields {};
  // struct tm counts years from 1900 and months from 0, so "20240131" gives 124, 0 and 31.
  fields.tm_year = field(0, 4) - 1900;
  fields.tm_mon = field(4, 2) - 1;
  fields.tm_mday = field(6, 2);
  fields.tm_hour = field(8, 2);
  fields.tm_min = field(10, 2);
  fields.tm_sec = field(12, 2);
  // The wall-clock reading taken as UTC, with no zone in the way: no
  // daylight-saving gap or overlap can move it.
  const time_t seconds = timegm(&fields);
  // Microseconds since 1970: "19700102000000" is 86400 seconds and gives 86400000000.
  time = static_cast<int64_t>(seconds) * 1000000;
  return 0;
}

int32_t CreateNewProcess(const std::string& programPath, const std::vector<std::string>& arguments,
                         int32_t& status, std::string& output, bool capture) {
  // Without capture the call returns as soon as the helper has started. `status` and `output` keep
  // their values, and the helper's exit is not reported.
  if (!capture) {
    platform::SpawnRequest request;
    if (!HelperRequest(programPath, arguments, request))
      return 1;
    // A copy again, because dirname may write into its argument and programPath is const.
    std::string folder = programPath;
    request.workingDirectory = dirname(folder.data());
    // Must stay open until StartProcess returns, since the request holds just the number; the
    // destructor then closes this process's end.
    platform::UniqueFd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
    request.stdoutFd = null.get();
    request.discardStderr = true;
    std::optional<pid_t> pid = platform::StartProcess(request);
    if (!pid)
      return 1;
    // Nobody waits for this child here, and an ended child that is not reaped stays behind as a
    // zombie.
    platform::ReapInBackground(*pid);
    return 0;
  }
  ProcessAnswer answer;
  // No time limit: the caller is blocked until the helper ends. The exit details in `answer` are
  // dropped, so callers that need them use CreateNewProcessWithin.
  return RunForAnswer(programPath, arguments, status, output, std::nullopt, answer);
}

int32_t CreateNewProcessWithin(const std::string& programPath,
                               const std::vector<std::string>& arguments, int32_t& status,
                               std::string& output, platform::Timing::Nominal limit,
                               ProcessAnswer& answer) {
  return RunForAnswer(programPath, arguments, status, output, limit, answer);
}

}  // namespace talvo::kvl::internal
