/*
 * Tests the local file helpers against real temporary folders and the quota arithmetic against a
 * fake source. PlainUser and FakeQuotas change process-wide test hooks in their constructors and
 * undo that in their destructors, so each quota test holds them as locals for its whole body. The
 * file tests check both the returned bool and the engine number. Several preset the output to an
 * odd value first, which shows whether a call wrote it or left it alone.
 */
#include "download/local_file_utils.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "download/testing/engine_log_recorder.h"
#include "nelvoutils/log_levels.h"
#include "platform/disk_space.h"
#include "platform/privileges.h"
#include "testbed/support/test_support.h"

namespace dle {
namespace {

using testing::EngineLogRecorder;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// A quota source whose answers the test sets.
class FakeQuotas : public platform::QuotaSource {
 public:
  // Installs itself as the active source, so the code under test reaches it without being handed
  // it. The destructor clears the hook, as it would otherwise point at a dead object; two
  // instances must not overlap.
  FakeQuotas() { platform::SetQuotaSourceForTesting(this); }
  ~FakeQuotas() override { platform::SetQuotaSourceForTesting(nullptr); }

  int UserQuotasEnabled(const std::string&, bool& on) override {
    // Counted even when an error is returned, so a test can prove that the source was never
    // reached.
    ++statusQueries;
    on = enabled;
    return statusError;
  }
  int ReadUserQuota(const std::string&, uid_t uid, platform::UserDiskQuota& out) override {
    askedUid = uid;
    out = quota;
    return readError;
  }

  bool enabled = true;
  int statusError = 0;
  int readError = 0;
  platform::UserDiskQuota quota;
  int statusQueries = 0;
  // A placeholder, so that the comparison with geteuid() shows a query really passed the user's id
  // on.
  uid_t askedUid = 12345;
};

// Quotas are asked only for a plain user.
class PlainUser {
 public:
  // Makes util_GetQuotaSize go past its administrator check even when the tests run as root.
  PlainUser() { platform::SetPlainUserForTesting(true); }
  ~PlainUser() { platform::SetPlainUserForTesting(false); }
};

TEST(ParseNumbersTest, DecimalAndInteger) {
  struct Decimal {
    const char* text;
    uint64_t length;
    bool ok;
    uint64_t value;
  };
  const Decimal decimals[] = {
      {"00123", 5, true, 123},
      {"12a", 3, false, 0},
      {"", 0, true, 0},
      {"99", 0, true, 0},
      {"12345", 3, true, 123},  // exactly `length` characters
      {"-1", 2, false, 0},
      {" 1", 2, false, 0},
      {"18446744073709551616", 20, true, 0},  // wraps modulo 2^64
  };
  for (const Decimal& d : decimals) {
    // The preset 77 proves that the value is overwritten in each row, including those that fail.
    uint64_t value = 77;
    EXPECT_EQ(parseDecimal(d.text, d.length, value), d.ok) << d.text;
    EXPECT_EQ(value, d.value) << d.text;
  }

  struct Integer {
    const char* text;
    uint64_t value;
  };
  // The last row is beyond the 32-bit range and stops at 2147483647 rather than wrapping.
  // parseDecimal differs: it wraps, and it refuses the leading blank and the trailing letter that
  // "  42x" gets away with here.
  const Integer integers[] = {{"30", 30},         {"abc", 0}, {"  42x", 42},
                              {"-1", UINT64_MAX}, {"+7", 7},  {"99999999999", 2147483647}};
  for (const Integer& i : integers) {
    uint64_t value = 77;
    parseInteger(i.text, value);
    EXPECT_EQ(value, i.value) << i.text;
  }

  std::string text;
  // The largest 64-bit value would show a conversion that passed through a signed type, as it
  // would print as -1.
  EXPECT_TRUE(sizeToText(18446744073709551615ull, text));
  EXPECT_EQ(text, "18446744073709551615");
}

// There is no PlainUser here, so the test counts on running with administrator rights. The query
// count is the real check, since a result of 0 can also come from a source that was asked.
TEST(DiskQuotaTest, SuperUserNeverAsks) {
  FakeQuotas quotas;
  uint64_t available = 99;
  EXPECT_EQ(util_GetQuotaSize("/", available), 0);
  EXPECT_EQ(quotas.statusQueries, 0);
}

TEST(DiskQuotaTest, AvailableBytesFromTheLimitsAndUsage) {
  PlainUser plain;
  FakeQuotas quotas;
  struct Case {
    uint64_t soft, hard, used;
    int result;
    uint64_t available;
  };
  const Case cases[] = {
      {0, 1000000, 400000, 1, 600000},       // the hard limit when there is no soft one
      {0, 1000000, 1200000, 1, 0},           // over the limit: nothing left
      {500000, 1000000, 400000, 1, 100000},  // the soft limit first
      {0, 0, 400000, 0, 0},                  // no limit configured: no quota
  };
  for (const Case& c : cases) {
    quotas.quota = {c.soft, c.hard, c.used};
    // Preset so that the rows expecting 0 show it was written: with 1200000 used of 1000000 the
    // function must clear the 99 itself.
    uint64_t available = 99;
    EXPECT_EQ(util_GetQuotaSize("/", available), c.result) << c.hard << " " << c.used;
    EXPECT_EQ(available, c.available) << c.hard << " " << c.used;
  }
  EXPECT_EQ(quotas.askedUid, geteuid());

  // A quota used up leaves no room for any need, whatever the volume's free space.
  quotas.quota = {0, 1000000, 1200000};
  EXPECT_FALSE(hasEnoughSpace("/", 0));
  EXPECT_EQ(fileErrorCodeForPath("/", 0), 10020u);
  // 600000 bytes are left, so 599999 fits while 600000 does not, the comparison being strict. The
  // first of these also needs that much real free space on the root volume.
  quotas.quota = {0, 1000000, 400000};
  EXPECT_TRUE(hasEnoughSpace("/", 599999));
  EXPECT_FALSE(hasEnoughSpace("/", 600000));
  // Enough room for 1000 bytes under the quota and on the volume, so the failure is put down to
  // something else.
  EXPECT_EQ(fileErrorCodeForPath("/", 1000), 10030u);
}

TEST(DiskQuotaTest, NoQuotaSupportAndFailedQueries) {
  PlainUser plain;
  FakeQuotas quotas;
  uint64_t available = 99;
  // The fake still has quotas enabled here; the status error alone has to lead to 0.
  for (int meansNone : {ENOSYS, ESRCH, EOPNOTSUPP}) {
    quotas.statusError = meansNone;
    EXPECT_EQ(util_GetQuotaSize("/", available), 0) << meansNone;
  }
  quotas.statusError = 0;
  quotas.enabled = false;
  EXPECT_EQ(util_GetQuotaSize("/", available), 0);
  EXPECT_TRUE(hasEnoughSpace("/", 0));

  // A quota that cannot be read counts as no room at all.
  EngineLogRecorder log;
  quotas.enabled = true;
  // The status query succeeds and the limits query fails; further down it is the other way round.
  // Both must give -1.
  quotas.readError = EIO;
  EXPECT_EQ(util_GetQuotaSize("/", available), -1);
  EXPECT_FALSE(hasEnoughSpace("/", 0));
  EXPECT_TRUE(log.contains(nelvo::kLogError, "Error util_GetQuotaSize got error."));
  quotas.readError = 0;
  quotas.statusError = EIO;
  EXPECT_EQ(util_GetQuotaSize("/", available), -1);
}

TEST(DiskSpaceTest, MissingFolderCountsAsNoRoom) {
  TempDir dir;
  // With the parent folder missing the free space cannot be read and counts as 0. As 0 is not more
  // than 0, even a need of 0 bytes is answered with no room.
  EXPECT_EQ(fileErrorCodeForPath(dir / "missing/file", 0), 10020u);
  EXPECT_EQ(fileErrorCodeForPath(dir.path(), 0), 10030u);
  // No 64-bit amount of free space exceeds this need, so the answer does not depend on the
  // machine.
  EXPECT_FALSE(hasEnoughSpace(dir.path(), UINT64_MAX));
}

TEST(LocalFilesTest, RenameNeverReplaces) {
  TempDir dir;
  WriteFile(dir / "old", "new bytes");
  WriteFile(dir / "taken", "kept");
  uint64_t code = 0;
  // The new path comes first: this tries to move "old" onto "taken". Both files are read back
  // afterwards, to show that a refused move changes neither side.
  EXPECT_FALSE(renameFile(dir / "taken", dir / "old", code));
  EXPECT_EQ(code, 17u);  // EEXIST
  EXPECT_EQ(ReadFile(dir / "taken"), "kept");
  EXPECT_EQ(ReadFile(dir / "old"), "new bytes");

  EXPECT_TRUE(renameFile(dir / "done", dir / "old", code));
  EXPECT_EQ(ReadFile(dir / "done"), "new bytes");
  EXPECT_FALSE(fileExists(dir / "old"));

  // A missing path touches nothing.
  EngineLogRecorder log;
  // An arbitrary number that must survive, as the empty-path check returns without setting a code.
  code = 5;
  EXPECT_FALSE(renameFile("", dir / "done", code));
  EXPECT_EQ(code, 5u);
  EXPECT_TRUE(fileExists(dir / "done"));
  EXPECT_TRUE(log.contains(nelvo::kLogWarn, "invalid params for renameFile"));

  // A missing source is an error with its number.
  EXPECT_FALSE(renameFile(dir / "x", dir / "nothing", code));
  EXPECT_EQ(code, 2u);
}

TEST(LocalFilesTest, CreateExtendAndDelete) {
  TempDir dir;
  const std::string file = dir / "f";
  WriteFile(file, "old content");
  uint64_t code = 0;
  ASSERT_TRUE(createLocalFile(file, code));
  EXPECT_EQ(ReadFile(file), "");

  ASSERT_TRUE(extendFileSize(file, code, 5));
  // The added bytes read as zeros. The next call cuts the same file to 2 bytes, so one function
  // covers both directions.
  EXPECT_EQ(ReadFile(file), std::string(5, '\0'));
  ASSERT_TRUE(extendFileSize(file, code, 2));
  EXPECT_EQ(ReadFile(file).size(), 2u);
  // Success without a file, and the check below makes sure that none was created on the way.
  EXPECT_TRUE(extendFileSize(dir / "none", code, 5));
  EXPECT_FALSE(fileExists(dir / "none"));

  // A link at the path is refused, its target untouched.
  WriteFile(dir / "target", "precious");
  ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  EXPECT_FALSE(createLocalFile(dir / "link", code));
  // The engine's number is the BSD one, which differs from the ELOOP of a Linux host, so the
  // literal is compared and not the macro.
  EXPECT_EQ(code, 62u);  // ELOOP
  EXPECT_EQ(ReadFile(dir / "target"), "precious");
  EXPECT_FALSE(createLocalFile(dir / "missing/f", code));
  EXPECT_EQ(code, 2u);

  code = 1234;
  EXPECT_TRUE(deleteFile(dir / "nothing", code));
  EXPECT_EQ(code, 1234u);
  EXPECT_TRUE(deleteFile(file, code));
  EXPECT_FALSE(fileExists(file));
  EXPECT_FALSE(deleteFile("", code));
  // The negative code is stored in an unsigned variable as 2^64 - 80; casting it back gives -80.
  EXPECT_EQ(static_cast<int64_t>(code), -80);
}

TEST(LocalFilesTest, FoldersAndWholeFileWrites) {
  TempDir dir;
  uint64_t code = 0;
  const std::string folder = dir / "a/b/c";
  ASSERT_TRUE(createDirectory(folder, code));
  EXPECT_TRUE(directoryExists(folder));
  WriteFile(folder + "/inner", "x");
  // The link leads back to the temporary folder itself, so a removal that followed it would also
  // take "outside", which the check below looks for.
  ASSERT_EQ(symlink(dir.path().c_str(), (folder + "/up").c_str()), 0);
  // The explicit length 3 keeps the zero byte and the "b" after it; built from the literal alone,
  // the string would end at "a".
  EXPECT_TRUE(writeDataToFile(folder + "/data", std::string("a\0b", 3)));
  EXPECT_EQ(ReadFile(folder + "/data"), std::string("a\0b", 3));

  // Removal never follows the link inside the tree.
  WriteFile(dir / "outside", "stays");
  ASSERT_TRUE(removeDirectory(dir / "a", code));
  EXPECT_FALSE(directoryExists(dir / "a"));
  EXPECT_EQ(ReadFile(dir / "outside"), "stays");

  // A missing folder is an error here, whereas deleteFile calls a missing path a success.
  EXPECT_FALSE(removeDirectory(dir / "gone", code));
  EXPECT_EQ(code, 2u);
  WriteFile(dir / "file", "x");
  // A regular file stands where a parent folder is needed, so the folder cannot be made.
  EXPECT_FALSE(createDirectory(dir / "file/sub", code));
  EXPECT_EQ(code, 20u);  // ENOTDIR
  EXPECT_FALSE(writeDataToFile("", "x"));
}

TEST(LocalFilesTest, ConsoleUserHome) {
  std::string home;
  {
    testsupport::ScopedConsoleUser user(testsupport::NobodyWithHome("/srv/home/nobody"));
    EXPECT_TRUE(getConsoleUserHomeFolder(home));
    EXPECT_EQ(home, "/srv/home/nobody");
  }
  // The first override has ended with its block. `home` still holds "/srv/home/nobody", so the
  // second call has to replace it with the effective user's home.
  testsupport::ScopedConsoleUser none(std::nullopt);
  EXPECT_TRUE(getConsoleUserHomeFolder(home));
  EXPECT_EQ(home, platform::EffectiveUser()->home);
}

}  // namespace
}  // namespace dle
