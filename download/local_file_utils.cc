/*
 * Wraps file-system calls for the download engine so that a failure comes back as false, in most
 * cases with an engine error number, host errno values passing through CodeOf on the way. When a
 * file cannot be extended, control runs on through fileErrorCodeForPath, hasEnoughSpace and
 * util_GetQuotaSize to tell a lack of room from another cause, and then into deleteFile. The last
 * few helpers convert between text and numbers. No state is kept between calls. The error code is
 * written only on failure, so callers must look at the returned bool first.
 */
#include "download/local_file_utils.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "download/dle_errors.h"
#include "download/engine_log.h"
#include "nelvoutils/file_tree.h"
#include "nelvoutils/file_utils.h"
#include "nelvoutils/log_helpers.h"
#include "nelvoutils/string_utils.h"
#include "platform/disk_space.h"
#include "platform/file_io.h"
#include "platform/privileges.h"
#include "platform/unique_fd.h"

namespace dle {
namespace {

using platform::UniqueFd;

constexpr const char* kErrorDomain = "POSIX";

uint64_t CodeOf(int hostErrno) {
  return static_cast<uint64_t>(engineErrorNumber(hostErrno));
}

}  // namespace

bool createLocalFile(const std::string& path, uint64_t& errorCode) {
  // O_NOFOLLOW checks only the last component of the path: a link there fails with ELOOP, which
  // reaches the caller as 62, while links among the parent folders are still followed. The
  // descriptor closes on return, since only the empty file is wanted.
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    // Saved at once, because the calls that follow may overwrite errno before strerror needs it.
    const int error = errno;
    errorCode = CodeOf(error);
    logError("Error creating local file. Error code: %lld - message: %s",
             static_cast<long long>(errorCode), strerror(error));
    return false;
  }
  return true;
}

bool extendFileSize(const std::string& path, uint64_t& errorCode, uint64_t length) {
  // Without O_CREAT a missing file stays missing: ENOENT counts as success and nothing is made.
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid())
    return errno == ENOENT ? true : (errorCode = CodeOf(errno), false);
  if (ftruncate(fd.get(), static_cast<off_t>(length)) == 0)
    return true;
  const int error = errno;
  // A no-room errno is taken at its word. For another one the space is measured against the full
  // `length`, not the growth alone, and this happens before the delete below, while the file still
  // occupies its blocks.
  errorCode = CodeOf(error) == static_cast<uint64_t>(kNoRoomLeft)
                  ? kNoRoomLeft
                  : fileErrorCodeForPath(path, length);
  fd.reset();
  // A failed clean-up must not replace the code that explains why the extension failed.
  uint64_t ignored = 0;
  deleteFile(path, ignored);
  return false;
}

bool deleteFile(const std::string& path, uint64_t& errorCode) {
  // Refused before the lstat below, which would give ENOENT for an empty path and so report
  // success.
  if (path.empty()) {
    logWarn("deleteFile : invalid filePath to delete");
    errorCode = static_cast<uint64_t>(static_cast<int64_t>(ERROR_BAD_PATH_NAME));
    return false;
  }
  logTrace("deleteFile : going to delete filePath - %s", path.c_str());
  struct stat st {};
  // Only ENOENT ends here as success. Another lstat failure falls through to Remove, whose own
  // error is then reported. Being lstat, it finds a dangling link, which therefore gets removed
  // too.
  if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    logTrace("File does not exist!");
    return true;
  }
  std::string reason;
  int error = 0;
  if (NelvoUtils::FileTree::Remove(path, reason, error))
    return true;
  errorCode = CodeOf(error);
  logError("Failed to delete file at path:%s error:%s", path.c_str(), strerror(error));
  return false;
}

bool fileExists(const std::string& path) {
  struct stat st {};
  // False means that lstat failed for whatever reason, so a path below a folder the user may not
  // search also counts as absent.
  if (lstat(path.c_str(), &st) == 0)
    return true;
  logTrace("File does not exist at %s", path.c_str());
  return false;
}

bool directoryExists(const std::string& path) {
  struct stat st {};
  // The same check as in fileExists: the type is not looked at, so a regular file at the path
  // answers true as well.
  if (lstat(path.c_str(), &st) == 0)
    return true;
  logTrace("Unable to detect directory existence for %s", path.c_str());
  return false;
}

bool createDirectory(const std::string& path, uint64_t& errorCode) {
  if (NelvoUtils::FileUtils::CreateDirectoryRecursive(path, getEngineLogger(), false))
    return true;
  errorCode = CodeOf(errno);
  return false;
}

bool removeDirectory(const std::string& path, uint64_t& errorCode) {
  std::string reason;
  int error = 0;
  // Unlike deleteFile there is no check for absence first, so removing a folder that is not there
  // fails with code 2.
  if (NelvoUtils::FileTree::Remove(path, reason, error))
    return true;
  errorCode = CodeOf(error);
  logError("Failed to remove the directory at %s. Error code: %lld, error domain: %s, %s",
           path.c_str(), static_cast<long long>(errorCode), kErrorDomain, reason.c_str());
  return false;
}

// The destination comes first in the parameters, the reverse of rename(2) and of RenameNoReplace
// below. With an empty path the result is false but errorCode keeps its old value, so callers
// cannot rely on a fresh code there.
bool renameFile(const std::string& newPath, const std::string& oldPath, uint64_t& errorCode) {
  if (newPath.empty() || oldPath.empty()) {
    logWarn("invalid params for renameFile");
    return false;
  }
  const int error = platform::RenameNoReplace(oldPath, newPath);
  if (error == 0)
    return true;
  errorCode = CodeOf(error);
  logError("Failed to rename the file from %s to %s. Error is %lld and error domain is %s",
           oldPath.c_str(), newPath.c_str(), static_cast<long long>(errorCode), kErrorDomain);
  return false;
}

bool writeDataToFile(const std::string& path, const std::string& bytes) {
  // The folder was chosen by the client; a link above it is its own business.
  return NelvoUtils::CreateFileWithContentAtPath(path, bytes, true);
}

int util_GetQuotaSize(const std::string& path, uint64_t& available) {
  // This return comes before `available` is touched; the later ones leave it at 0 unless room
  // under a limit was found.
  if (platform::IsAdministrator())
    return 0;
  available = 0;
  platform::QuotaSource& source = platform::ActiveQuotaSource();
  bool enabled = false;
  if (int error = source.UserQuotasEnabled(path, enabled); error != 0) {
    // These three mean that the volume or kernel offers no user quotas, which is an answer and not
    // a failure. Others, such as EIO, give -1, and hasEnoughSpace then refuses.
    if (error == ENOSYS || error == ESRCH || error == EOPNOTSUPP)
      return 0;
    logError(
        "Error util_GetQuotaSize got (%d) while querying isQutoaEnabled. Errorno (%lld). error "
        "msg -- %s",
        -1, static_cast<long long>(engineErrorNumber(error)), strerror(error));
    return -1;
  }
  if (!enabled)
    return 0;
  const uid_t uid = geteuid();
  logTrace("isQutoaEnabled %d userID %d ", 1, static_cast<int>(uid));
  platform::UserDiskQuota quota;
  if (int error = source.ReadUserQuota(path, uid, quota); error != 0) {
    logError(
        "Error util_GetQuotaSize got error (%d) while querying quota information. Errorno (%lld). "
        "error msg -- %s",
        -1, static_cast<long long>(engineErrorNumber(error)), strerror(error));
    return -1;
  }
  logTrace("dqb_bsoftlimit (%llu) ?", static_cast<unsigned long long>(quota.softLimitBytes));
  logTrace("dqb_bhardlimit (%llu) ?", static_cast<unsigned long long>(quota.hardLimitBytes));
  logTrace("dqb_curbytes (%llu) ?", static_cast<unsigned long long>(quota.currentBytes));
  // The soft limit wins when both are set: soft 500000, hard 1000000 and 400000 used leave 100000
  // bytes, not 600000.
  const uint64_t limit = quota.softLimitBytes != 0 ? quota.softLimitBytes : quota.hardLimitBytes;
  if (limit == 0) {
    logTrace(
        "Note there is Quota on system and not configured or zero quotaLimit specified for this "
        "user. Treating as quota not enabled.");
    return 0;
  }
  // The values are unsigned: with 1200000 used of 1000000 the subtraction would wrap to a huge
  // number, so `available` stays 0 instead.
  if (limit > quota.currentBytes)
    available = limit - quota.currentBytes;
  logTrace("outAvailableQuotaSize (%llu) ?", static_cast<unsigned long long>(available));
  return 1;
}

bool hasEnoughSpace(const std::string& path, uint64_t needed) {
  uint64_t available = 0;
  switch (util_GetQuotaSize(path, available)) {
    case 1:
      logTrace("availableQuotaSize ... %llu", static_cast<unsigned long long>(available));
      // Needing exactly what is left counts as too much, like the strict comparison with the free
      // space at the end. A used-up quota therefore refuses even a need of 0.
      if (needed >= available)
        return false;
      break;
    case -1:
      logError("Error util_GetQuotaSize got error.");
      return false;
    default:
      break;
  }
  // A volume that cannot be measured counts as having 0 bytes free, which is never more than
  // `needed`.
  const uint64_t freeBytes = platform::FreeBytes(path).value_or(0);
  logTrace("freeDiskSpace ... %llu", static_cast<unsigned long long>(freeBytes));
  return freeBytes > needed;
}

uint64_t fileErrorCodeForPath(const std::string& path, uint64_t needed) {
  if (!hasEnoughSpace(path, needed))
    return kNoRoomLeft;
  logTrace("some exception has come");
  return kOtherFileError;
}

bool getConsoleUserHomeFolder(std::string& path) {
  // The result is true even when no home was found; callers must test for an empty path instead.
  if (!nelvo::GetConsoleUserHome(path))
    path.clear();
  return true;
}

bool parseDecimal(const char* text, uint64_t length, uint64_t& value) {
  value = 0;
  // Tested before the null check, so a null text of length 0 is accepted as 0.
  if (length == 0)
    return true;
  if (text == nullptr)
    return false;
  uint64_t result = 0;
  for (uint64_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      value = 0;
      return false;
    }
    // For "12345" with length 3 the result runs 1, 12, 123 and the loop stops there; no terminator
    // is needed. The caller's value is set only after the last digit has passed.
    result = result * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  value = result;
  return true;
}

void parseInteger(const char* text, uint64_t& value) {
  value = static_cast<uint64_t>(static_cast<int64_t>(StringUtils::StringToInt(text)));
}

bool sizeToText(uint64_t value, std::string& text) {
  text = std::to_string(value);
  return true;
}

bool copyText(const std::string& source, std::string& target) {
  target = source;
  return true;
}

}  // namespace dle
