#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// A user's disk quota on one volume, every figure in bytes.
struct UserDiskQuota {
  uint64_t softLimitBytes = 0;
  uint64_t hardLimitBytes = 0;
  uint64_t currentBytes = 0;
};

// Where quota facts come from: the kernel (quotactl) in production, a double
// in tests. Both operations return 0 or the host's errno of a failed query.
// The kernel is asked about the block device of the volume's mount (Q_GETFMT
// for "on", Q_GETQUOTA for the figures); a volume without a block device, and
// ENOSYS, ESRCH or EOPNOTSUPP, mean that no quota applies.
class QuotaSource {
 public:
  virtual ~QuotaSource() = default;

  // Whether user quotas are switched on for the volume holding `path`.
  virtual int UserQuotasEnabled(const std::string& path, bool& enabled) = 0;

  // The quota of `uid` on the volume holding `path`.
  virtual int ReadUserQuota(const std::string& path, uid_t uid, UserDiskQuota& quota) = 0;
};

// The kernel's quotas, unless a test installed its own source.
QuotaSource& ActiveQuotaSource();

// Test override; null returns to the kernel.
void SetQuotaSourceForTesting(QuotaSource* source);

// The bytes an unprivileged user may still write on the volume holding `path`.
// None when the path cannot be examined (it does not exist, say).
std::optional<uint64_t> FreeBytes(const std::string& path);

}  // namespace platform
