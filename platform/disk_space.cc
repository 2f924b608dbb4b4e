#include "platform/disk_space.h"

#include <errno.h>
#include <sys/quota.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>

#include "platform/volumes.h"

namespace platform {
namespace {

// quotactl gives limits in blocks of 1 KiB (the kernel's QIF_DQBLKSIZE), usage in bytes.
constexpr uint64_t kQuotaBlockBytes = 1024;

// quotactl speaks of a volume by its block device. A volume that is not backed
// by one (tmpfs, overlay, network file systems) keeps no disk quotas.
std::optional<std::string> BlockDeviceOf(const std::string& path) {
  std::optional<MountEntry> mount = MountHolding(path);
  if (!mount)
    return std::nullopt;
  struct stat st {};
  if (stat(mount->source.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
    return std::nullopt;
  return mount->source;
}

// "The kernel or the volume knows no quotas" and "quotas are off" both answer
// that none applies.
bool MeansNoQuota(int error) {
  return error == ENOSYS || error == ESRCH || error == EOPNOTSUPP;
}

class KernelQuotas : public QuotaSource {
 public:
  int UserQuotasEnabled(const std::string& path, bool& enabled) override {
    enabled = false;
    std::optional<std::string> device = BlockDeviceOf(path);
    if (!device)
      return 0;
    uint32_t format = 0;
    if (quotactl(QCMD(Q_GETFMT, USRQUOTA), device->c_str(), 0,
                 reinterpret_cast<caddr_t>(&format)) != 0) {
      return MeansNoQuota(errno) ? 0 : errno;
    }
    enabled = true;
    return 0;
  }

  int ReadUserQuota(const std::string& path, uid_t uid, UserDiskQuota& quota) override {
    std::optional<std::string> device = BlockDeviceOf(path);
    if (!device)
      return ENOTBLK;
    struct dqblk record {};
    if (quotactl(QCMD(Q_GETQUOTA, USRQUOTA), device->c_str(), static_cast<int>(uid),
                 reinterpret_cast<caddr_t>(&record)) != 0) {
      return errno;
    }
    quota.softLimitBytes = record.dqb_bsoftlimit * kQuotaBlockBytes;
    quota.hardLimitBytes = record.dqb_bhardlimit * kQuotaBlockBytes;
    quota.currentBytes = record.dqb_curspace;
    return 0;
  }
};

std::atomic<QuotaSource*> g_override{nullptr};

}  // namespace

QuotaSource& ActiveQuotaSource() {
  static KernelQuotas kernel;
  QuotaSource* source = g_override.load();
  return source ? *source : kernel;
}

void SetQuotaSourceForTesting(QuotaSource* source) {
  g_override.store(source);
}

std::optional<uint64_t> FreeBytes(const std::string& path) {
  struct statvfs volume {};
  if (path.empty() || statvfs(path.c_str(), &volume) != 0)
    return std::nullopt;
  return static_cast<uint64_t>(volume.f_bavail) * volume.f_frsize;
}

}  // namespace platform
