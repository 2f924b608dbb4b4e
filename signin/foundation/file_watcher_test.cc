/*
 * Checks a file watcher against real files in a temporary directory, and the functions that find
 * or write shared sign-in files against a replaced root or console user. Once watching, Start
 * holds its thread until Stop is called, so the fixture runs it through std::async while the test
 * thread changes files. The callback appends to a list under a mutex, and the test thread waits
 * there for a given status and text.
 */
#include "signin/foundation/kvl_file_watcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/host_root.h"
#include "signin/foundation/shared_locations.h"
#include "signin/foundation/signin_file_utils.h"
#include "signin/foundation/testing/signin_recording_log_target.h"
#include "testbed/support/test_support.h"

namespace talvo::kvl::internal {
namespace {

using namespace std::chrono_literals;
using testsupport::Inspect;
using testsupport::NobodyWithHome;
using testsupport::ReadFile;
using testsupport::ScopedConsoleUser;
using testsupport::TempDir;
using testsupport::WriteFile;

struct Report {
  KvlFileWatcher_Status status;
  std::string text;
};

// Collects what a watcher reports and runs its Start on a thread of its own.
class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The callback uses members that are declared after watcher_ and so destroyed before it;
    // TearDown has to end the watch while they still exist.
    watcher_ =
        KvlFileWatcher::Create(flag_, [this](KvlFileWatcher_Status status, std::string& text) {
          std::lock_guard lock(mutex_);
          reports_.push_back({status, text});
          changed_.notify_all();
        });
  }
  void TearDown() override { StopAndJoin(); }

  // Proves that the watch is in place: a write made before that gives no report, so the file is
  // written again, with waits of up to 20 ms, until a "ready" comes back.
  void StartWatching() {
    {
      // Whatever an earlier, joined watch reported is old news.
      std::lock_guard lock(mutex_);
      seen_ = reports_.size();
    }
    watching_ = std::async(std::launch::async, [this] { watcher_->Start(); });
    // Start watches once a change of the file is reported.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    bool ready = false;
    while (!ready && std::chrono::steady_clock::now() < deadline) {
      WriteTextFile(flag_, "ready");
      ready = WaitFor(kKvlFileWatcherChanged, "ready", 20ms);
    }
    ASSERT_TRUE(ready);
    std::lock_guard lock(mutex_);
    // Further "ready" reports may still arrive after this; WaitFor passes over them because it
    // compares the text.
    seen_ = reports_.size();
  }
  // get leaves watching_ invalid, so a second call, such as the one from TearDown after a test has
  // stopped the watch itself, returns at once.
  void StopAndJoin() {
    if (!watching_.valid())
      return;
    watcher_->Stop();
    ASSERT_EQ(watching_.wait_for(10s), std::future_status::ready);
    watching_.get();
  }
  // Uses up reports in order: with seen_ at 2 and a match at index 4, seen_ becomes 5 and reports
  // 2 and 3 are not looked at again. A timeout leaves seen_ as it was. A report that came before
  // the call is found without waiting, since the predicate is tested first.
  bool WaitFor(KvlFileWatcher_Status status, const std::string& text,
               std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (size_t i = seen_; i < reports_.size(); ++i) {
        if (reports_[i].status == status && reports_[i].text == text) {
          seen_ = i + 1;
          return true;
        }
      }
      return false;
    });
  }
  size_t Count() {
    std::lock_guard lock(mutex_);
    return reports_.size();
  }
  // One write gives several events (modify, close): the count once no
  // report has come for a while.
  size_t SettledCount() {
    // Two equal counts 100 ms apart end the loop; if reports keep coming, it ends after 50 rounds,
    // about 5 s.
    size_t count = Count();
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(100ms);
      const size_t now = Count();
      if (now == count)
        break;
      count = now;
    }
    return count;
  }

  TempDir dir_;
  const std::string flag_ = dir_ / "flag";
  std::shared_ptr<KvlFileWatcher> watcher_;
  std::future<void> watching_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Report> reports_;
  // Index of the first report not yet used up by WaitFor; guarded by mutex_ like reports_.
  size_t seen_ = 0;
};

TEST_F(WatcherTest, ReportsWritesDeletesAndRenamesOfTheFileOnly) {
  WriteTextFile(flag_, "written before the start");
  StartWatching();

  ASSERT_TRUE(WriteTextFile(flag_, "SIGNIN"));
  EXPECT_TRUE(WaitFor(kKvlFileWatcherChanged, "SIGNIN"));

  // A sibling is not the watched file; the next report is the flag's own.
  const size_t before = SettledCount();
  WriteTextFile(dir_ / "other", "noise");
  EXPECT_EQ(SettledCount(), before);

  ASSERT_EQ(unlink(flag_.c_str()), 0);
  EXPECT_TRUE(WaitFor(kKvlFileWatcherReadFailed, ""));

  // The new content is written under another name, so this needs the watcher to notice a file
  // moved into place.
  WriteTextFile(dir_ / "flag.new", "SIGNOUT");
  ASSERT_EQ(rename((dir_ / "flag.new").c_str(), flag_.c_str()), 0);
  EXPECT_TRUE(WaitFor(kKvlFileWatcherChanged, "SIGNOUT"));

  std::lock_guard lock(mutex_);
  for (const Report& report : reports_)
    EXPECT_NE(report.text, "written before the start");
}

// A Stop with no Start running is remembered: the next Start returns without a report and uses the
// request up, so the Start after it watches normally.
TEST_F(WatcherTest, AStopBeforeTheStartEndsThatStartAndNotTheNext) {
  watcher_->Stop();
  auto early = std::async(std::launch::async, [this] { watcher_->Start(); });
  ASSERT_EQ(early.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(Count(), 0u);

  StartWatching();
  StopAndJoin();
  // Stopped and started again, it watches again.
  StartWatching();
  ASSERT_TRUE(WriteTextFile(flag_, "SIGNIN"));
  EXPECT_TRUE(WaitFor(kKvlFileWatcherChanged, "SIGNIN"));
}

// Here Start runs on the test's own thread and has to return by itself, since nobody calls Stop.
TEST(FileWatcherTest, AWatchThatCannotStartIsReportedOnce) {
  TempDir dir;
  std::vector<Report> reports;
  auto watcher = KvlFileWatcher::Create(dir / "missing/flag",
                                        [&](KvlFileWatcher_Status status, std::string& text) {
                                          reports.push_back({status, text});
                                        });
  watcher->Start();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].status, kKvlFileWatcherStartFailed);
  EXPECT_EQ(reports[0].text, "");
}

class SharedLocationTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetRootForTesting(root_.path()); }
  void TearDown() override { platform::SetRootForTesting(""); }

  TempDir root_;
};

// The later place is filled first, so the last check shows that order decides and not age. A
// failed search returns 1 and empties the path instead of leaving "before" in it.
TEST_F(SharedLocationTest, HelperIsFoundInTheFirstPlaceThatHasIt) {
  const std::string shared = root_ / "var/lib/Talvo/";
  const std::string first = shared + "Talvo Desktop Common/YTF/" +
                            "talvo_licensing_helper.app/"
                            "Contents/MacOS/talvo_licensing_helper";
  const std::string second =
      shared + "Nelvo/Delvapp/Jw6/talvo_licensing_helper.app/Contents/MacOS/talvo_licensing_helper";
  std::string path = "before";
  EXPECT_EQ(GetKvluHelperPath(path), 1);
  EXPECT_EQ(path, "");
  WriteFile(second, "");
  EXPECT_EQ(GetKvluHelperPath(path), 0);
  EXPECT_EQ(path, second);
  WriteFile(first, "");
  EXPECT_EQ(GetKvluHelperPath(path), 0);
  EXPECT_EQ(path, first);
}

TEST_F(SharedLocationTest, KeychainRoutingFollowsTheMarkerFile) {
  const std::string marker = root_ / "var/lib/Talvo/KVL/KeychainRouteToKVLU.CONFIG";
  EXPECT_FALSE(IsKeychainRoutedToKvlu());
  mkdir((root_ / "var").c_str(), 0755);
  mkdir((root_ / "var/lib").c_str(), 0755);
  mkdir((root_ / "var/lib/Talvo").c_str(), 0755);
  mkdir((root_ / "var/lib/Talvo/KVL").c_str(), 0755);
  // A directory of the marker's name does not count; it has to be a file.
  mkdir(marker.c_str(), 0755);
  EXPECT_FALSE(IsKeychainRoutedToKvlu());
  rmdir(marker.c_str());
  WriteFile(marker, "");
  EXPECT_TRUE(IsKeychainRoutedToKvlu());

  SharedLocationSettings settings;
  // The setting replaces the folder searched: the marker written above still exists but no longer
  // counts.
  settings.configurationFolder = root_ / "etc/talvo";
  SetSharedLocationSettings(settings);
  EXPECT_FALSE(IsKeychainRoutedToKvlu());
  WriteFile(root_ / "etc/talvo/KeychainRouteToKVLU.CONFIG", "");
  EXPECT_TRUE(IsKeychainRoutedToKvlu());
  SetSharedLocationSettings({});
}

TEST(SharedLocationsTest, WatchPathsStartWithTheUsersSharedFlagFile) {
  testing::ScopedLogRecording log;  // the missing app group is logged
  TempDir home;
  ScopedConsoleUser user(NobodyWithHome(home.path()));
  std::vector<std::string> paths{"kept"};
  ASSERT_EQ(GetSSOWatchPaths(paths), 0);
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0], "kept");
  EXPECT_EQ(paths[1], home / ".local/share/Talvo/KVLSignInState.flag");
  const auto folder = Inspect(home / ".local/share/Talvo");
  EXPECT_TRUE(folder.is_dir);
  EXPECT_EQ(folder.mode, 0700u);
  EXPECT_EQ(folder.uid, 65534u);

  // A link planted for the folder is refused.
  TempDir other;
  ScopedConsoleUser second(NobodyWithHome(other.path()));
  ASSERT_EQ(mkdir((other / ".local").c_str(), 0700), 0);
  // The link leads to an existing directory, so a missing target is not the cause of the refusal.
  ASSERT_EQ(symlink(home.path().c_str(), (other / ".local/share").c_str()), 0);
  std::vector<std::string> none;
  EXPECT_EQ(GetSSOWatchPaths(none), 1);
  EXPECT_TRUE(none.empty());
}

TEST(SharedLocationsTest, RequestFilesArePrivateAndExact) {
  TempDir dir;
  const std::string file = dir / "request";
  WriteFile(file, "a much longer earlier content");
  chmod(file.c_str(), 0644);
  // The new text has 8 characters and the old one 29, so without truncation 21 old ones would
  // remain.
  EXPECT_EQ(WriteStringToFile("<short/>", file), 0);
  EXPECT_EQ(ReadFile(file), "<short/>");
  EXPECT_EQ(WriteStringToFile("new", dir / "fresh"), 0);
  EXPECT_EQ(Inspect(dir / "fresh").mode, 0600u);

  WriteFile(dir / "victim", "keep");
  // Writing through the link would change the victim, so a link as the last path component is
  // refused.
  ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "link").c_str()), 0);
  EXPECT_EQ(WriteStringToFile("x", dir / "link"), 1);
  EXPECT_EQ(ReadFile(dir / "victim"), "keep");
  EXPECT_EQ(WriteStringToFile("x", dir / "missing/file"), 1);
}

}  // namespace
}  // namespace talvo::kvl::internal
