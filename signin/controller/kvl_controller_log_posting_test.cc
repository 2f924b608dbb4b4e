#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/timing.h"

#include "signin/controller/kvl_controller.h"
#include "signin/controller/testing/scripted_kvl_app_lib.h"
#include "signin/foundation/kvl_app_config.h"
#include "signin/foundation/kvl_deployment_settings.h"
#include "signin/foundation/kvl_lib_context.h"
#include "signin/foundation/log_control.h"
#include "signin/foundation/signin_os_utils.h"
#include "signin/foundation/testing/signin_recording_log_target.h"
#include "testbed/services/log_upload_service.h"
#include "testbed/support/test_support.h"

namespace talvo::kvlcontroller {
namespace {

using kvl::KvlStatusCode;
using kvl::internal::KvlLibContext;
using kvl::internal::OSUtils;
namespace in = kvl::internal;

TEST(KvlControllerLogFilesTest, Order) {
  struct Case {
    const char* first;
    const char* second;
    bool before;
  };
  const Case cases[] = {
      // The text from the blank decides, whichever marker the name carries.
      {"/l/KVLClientWF_A1.0 2026-12-14 09-00-00-000.log",
       "/l/KVLClient_A1.0 2026-12-15 08-00-00-000.log", true},
      {"/l/KVLClient_A1.0 2026-12-15 08-00-00-000.log",
       "/l/KVLClientWF_A1.0 2026-12-14 09-00-00-000.log", false},
      {"/l/KVLClient_A1.0 2026-12-15.log", "/u/KVLClient_A1.0 2026-12-15.log", false},
      // A path without a blank: the whole paths.
      {"/l/KVLClient_A1.0", "/l/KVLClient_A1.0 2026-12-15.log", true},
      {"/u/b", "/l/KVLClient_A1.0 x", false},
      {"/a b/KVLClient_A1.0 z", "/a c/KVLClient_A1.0 a", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " < " + c.second);
    EXPECT_EQ(KvlController::LogFileOrder(c.first, c.second), c.before);
  }
  EXPECT_FALSE(KvlController::LogFileOrder("/l/x y", "/l/x y"));
}

TEST(KvlControllerLogFilesTest, TheRunningApplicationsFilesOfBothFolders) {
  in::testing::ScopedLogRecording log;
  KvlLibContext::GetInstance()->SetAppConfig(in::KvlAppConfig::Init(
      "client", "", "scope", "TestApp", "1.0", "", "test", in::kKvlLibraryVersion, "MAC", "12.6.1",
      in::kKvlEnvironmentProduction, nullptr, "https://i.test"));
  std::string library;
  std::string user;
  ASSERT_EQ(OSUtils::GetLogFolder(library), 0);
  ASSERT_EQ(OSUtils::GetUserLogsFolder(user), 0);
  const auto put = [](const std::string& folder, const std::string& name) {
    testsupport::WriteFile(folder + "/" + name, "log");
    return folder + "/" + name;
  };
  const std::string newest = put(library, "KVLClient_TestApp1.0 2026-12-15 08-00-00-000.log");
  const std::string oldest = put(user, "KVLClientWF_TestApp1.0 2026-12-13 08-00-00-000.log");
  const std::string middle = put(library, "KVLClientWF_TestApp1.0 2026-12-14 08-00-00-000.log");
  const std::string current = put(library, "KVLClient_TestApp1.0 .log");
  put(library, "KVLClient_TestApp2.0 2026-12-14 08-00-00-000.log");  // another version
  put(library, "KVLClient_TestApp1.0.log");                          // no blank
  put(user, "KVLClient_OtherApp1.0 2026-12-14 08-00-00-000.log");
  put(user, "notes.txt");
  // A link and a folder under a marker name are no log files.
  const std::string secret = put(user, "secret");
  ASSERT_EQ(symlink(secret.c_str(), (user + "/KVLClient_TestApp1.0 link.log").c_str()), 0);
  ASSERT_EQ(mkdir((library + "/KVLClient_TestApp1.0 folder").c_str(), 0700), 0);

  auto script = std::make_shared<kvl::testing::FacadeScript>();
  kvl::KvlAppLibConfig config;
  config.controllerMode = 1;
  KvlController controller(config, std::make_unique<kvl::testing::ScriptedKvlAppLib>(script));
  EXPECT_EQ(controller.ListLogFiles(), (std::vector<std::string>{current, oldest, middle, newest}));
}

// The log upload against the log-upload double: the library's log folders of
// the test's home, a controller over a scripted facade that hands out tokens.
class LogPostingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uploads_ = testbed::AddLogUploadService(server_, 200);
    server_.Start();
    Configure(server_.url(""));
    ASSERT_EQ(OSUtils::GetLogFolder(library_), 0);
    ASSERT_EQ(OSUtils::GetUserLogsFolder(user_), 0);
    script_->cachedTokenStatus = KvlStatusCode::Success;
    script_->cachedToken = "cached-token";
  }
  void TearDown() override {
    controller_.reset();
    platform::Timing::SetScaleForTesting(1);
  }

  // The test application, in an environment whose log-upload host is `host`.
  static void Configure(const std::string& host) {
    in::KvlDeploymentSettings settings = in::GetKvlDeploymentSettings();
    settings.logUploadHostProduction = host;
    in::SetKvlDeploymentSettings(settings);
    KvlLibContext::GetInstance()->SetAppConfig(in::KvlAppConfig::Init(
        "client-1", "secret-1", "scope", "TestApp", "1.0", "", "test", in::kKvlLibraryVersion,
        "MAC", "12.6.1", in::kKvlEnvironmentProduction, nullptr, "https://i.test"));
  }
  KvlController& Make() {
    controller_.reset();
    in::SetLibraryState("", true);
    KvlLibContext::ClearShutdown();
    kvl::KvlAppLibConfig config;
    config.controllerMode = 1;
    controller_ = std::make_unique<KvlController>(
        config, std::make_unique<kvl::testing::ScriptedKvlAppLib>(script_));
    return *controller_;
  }
  // A rolled log of the running application, `bytes` long, ordered by `stamp`.
  std::string Put(const std::string& stamp, size_t bytes, const std::string& folder = "") {
    const std::string path =
        (folder.empty() ? library_ : folder) + "/KVLClient_TestApp1.0 " + stamp + ".log";
    testsupport::WriteFile(path, std::string(bytes, 'x'));
    return path;
  }
  std::vector<testbed::RecordedRequest> Uploads() const {
    return server_.RequestsTo(testbed::kLogUploadPath);
  }
  // Real time: the waits of the code under test are scaled, this bound is not.
  bool WaitForUploads(size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (Uploads().size() < count) {
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  size_t Count(const std::string& line) const {
    size_t count = 0;
    for (const auto& record : log_->Records())
      if (record.subComponent == "KvlController" && record.message == line)
        ++count;
    return count;
  }
  static bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
  }

  in::testing::ScopedLogRecording log_;
  testbed::TestServer server_;
  std::shared_ptr<testbed::LogUploadService> uploads_;
  std::shared_ptr<kvl::testing::FacadeScript> script_ =
      std::make_shared<kvl::testing::FacadeScript>();
  std::unique_ptr<KvlController> controller_;
  std::string library_;
  std::string user_;
};

TEST_F(LogPostingTest, TheAnswerDecidesWhetherAPostedFileGoes) {
  struct Case {
    int status;
    bool deleted;
    const char* line;
  };
  const Case cases[] = {
      {200, true, nullptr},
      {201, true, nullptr},
      {204, true, nullptr},
      {413, true, "PostLogFile: Upload got request-too-large error, discarding log file"},
      {500, false, "PostLogFile: Failed to post logs with status 500"},
  };
  KvlController& controller = Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    log_->Clear();
    server_.ClearRequests();
    uploads_->SetStatus(c.status);
    const std::string file = Put("2026-12-15 08-00-00-000", 3000);
    EXPECT_TRUE(controller.PostLogFile(0, 20000, 50));
    ASSERT_EQ(Uploads().size(), 1u);
    const testbed::RecordedRequest upload = Uploads()[0];
    EXPECT_EQ(upload.body, std::string(3000, 'x'));
    EXPECT_EQ(upload.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(upload.header("X-Api-Key"), "client-1");
    EXPECT_EQ(upload.header("Authorization"), "Bearer cached-token");
    EXPECT_EQ(Exists(file), !c.deleted);
    if (c.line) {
      EXPECT_EQ(Count(c.line), 1u);
    }
    unlink(file.c_str());
  }
}

TEST_F(LogPostingTest, TheLargestFileIsPostedAndALargerOneDeletedUnread) {
  KvlController& controller = Make();
  const std::string largest = Put("2026-12-15 08-00-00-000", 20000 * 1024);
  const std::string larger = Put("2026-12-15 09-00-00-000", 20000 * 1024 + 1);
  EXPECT_TRUE(controller.PostLogFile(0, 20000, 50));
  ASSERT_EQ(Uploads().size(), 1u);
  EXPECT_EQ(Uploads()[0].body.size(), 20000u * 1024);
  EXPECT_FALSE(Exists(largest));
  EXPECT_FALSE(Exists(larger));
  EXPECT_EQ(Count("PostLogFile: Log file too large to attempt upload, discarding it"), 1u);
}

// A file that is empty, gone or a link (the listing takes none of them, but a
// name may change under it) is neither posted nor counted, and stays.
TEST_F(LogPostingTest, EmptyAndUnmeasurableFilesAreNeitherPostedNorCountedNorDeleted) {
  KvlController& controller = Make();
  uploads_->SetStatus(500);
  const std::string empty = Put("2026-12-15 01-00-00-000", 0);
  const std::string gone = library_ + "/KVLClient_TestApp1.0 2026-12-15 02-00-00-000.log";
  const std::string secret = user_ + "/secret";
  testsupport::WriteFile(secret, "secret");
  const std::string link = library_ + "/KVLClient_TestApp1.0 2026-12-15 03-00-00-000.log";
  ASSERT_EQ(symlink(secret.c_str(), link.c_str()), 0);
  const std::string failing = Put("2026-12-15 04-00-00-000", 10);
  // Nothing may be kept: the failing file goes, the others are not counted.
  EXPECT_TRUE(controller.PostLogFiles({empty, gone, link, failing}, 0, 20000, 0));
  ASSERT_EQ(Uploads().size(), 1u);
  EXPECT_EQ(Uploads()[0].body, std::string(10, 'x'));
  EXPECT_EQ(Count("PostLogFile: File Size Calculation Failed"), 2u);
  EXPECT_EQ(Count("PostLogFile: Too many log files for later retry, discarding 1 files"), 1u);
  EXPECT_TRUE(Exists(empty));
  EXPECT_TRUE(Exists(link));
  EXPECT_EQ(testsupport::ReadFile(secret), "secret");
  EXPECT_FALSE(Exists(failing));
}

TEST_F(LogPostingTest, OfSixtyFailingFilesTheLastFiftyStay) {
  KvlController& controller = Make();
  uploads_->SetStatus(500);
  std::vector<std::string> files;
  for (int i = 0; i < 60; ++i) {
    const std::string stamp =
        "2026-12-15 08-00-" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "-000";
    // Half in each folder: the order is the stamps', across both.
    files.push_back(Put(stamp, 10, i % 2 ? user_ : library_));
  }
  EXPECT_TRUE(controller.PostLogFile(0, 20000, 50));
  EXPECT_EQ(Uploads().size(), 60u);
  EXPECT_EQ(Count("PostLogFile: Too many log files for later retry, discarding 10 files"), 1u);
  for (int i = 0; i < 60; ++i)
    EXPECT_EQ(Exists(files[i]), i >= 10) << files[i];
}

TEST_F(LogPostingTest, Tokens) {
  struct Case {
    const char* name;
    KvlStatusCode cached;
    KvlStatusCode forced;
    std::string forcedResponse;
    std::string authorization;  // "" nothing posted
  };
  const Case cases[] = {
      {"cached", KvlStatusCode::Success, KvlStatusCode::Success, "", "Bearer cached-token"},
      {"forced", KvlStatusCode::NotImplemented, KvlStatusCode::Success,
       R"({"access_token":"forced-token"})", "Bearer forced-token"},
      {"none", KvlStatusCode::NotImplemented, KvlStatusCode::NetworkError, "", ""},
      {"an empty answer", KvlStatusCode::NotImplemented, KvlStatusCode::Success, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    server_.ClearRequests();
    script_ = std::make_shared<kvl::testing::FacadeScript>();
    script_->cachedTokenStatus = c.cached;
    script_->cachedToken = "cached-token";
    script_->accessToken = [c](bool) {
      return kvl::APIStatusResult<kvl::internal::GetQisAccessTokenApiResult>(
          c.forced, std::make_shared<kvl::internal::GetQisAccessTokenApiResult>(
                        kvl::internal::GetQisAccessTokenApiResult{c.forcedResponse, ""}));
    };
    KvlController& controller = Make();
    // Too large, too many, and the one kept.
    const std::string large = Put("2026-12-15 01-00-00-000", 1025);
    const std::string first = Put("2026-12-15 02-00-00-000", 10);
    const std::string second = Put("2026-12-15 03-00-00-000", 10);
    EXPECT_TRUE(controller.PostLogFile(0, 1, 1));
    EXPECT_FALSE(Exists(large));
    const size_t posted = c.authorization.empty() ? 0 : 2;
    ASSERT_EQ(Uploads().size(), posted);
    for (const auto& upload : Uploads())
      EXPECT_EQ(upload.header("Authorization"), c.authorization);
    // Posted files are accepted and go; without a token the first goes as one
    // too many.
    EXPECT_FALSE(Exists(first));
    EXPECT_EQ(Exists(second), posted == 0);
    EXPECT_EQ(script_->tokenCalls.size(), c.cached == KvlStatusCode::Success ? 0u : 1u);
    for (const auto& call : script_->tokenCalls) {
      EXPECT_TRUE(call.forceRefresh);
      EXPECT_FALSE(call.throttling);
    }
    if (c.cached != KvlStatusCode::Success) {
      EXPECT_EQ(Count("PostLogFile: No Cached Access Token found with Status " +
                      std::to_string(static_cast<int>(c.cached))),
                1u);
    }
    if (c.authorization.empty()) {
      EXPECT_EQ(Count("PostLogFile: No Access Token found with Status " +
                      std::to_string(static_cast<int>(c.forced))),
                1u);
    }
    unlink(second.c_str());
  }
}

TEST_F(LogPostingTest, WithoutALogUploadHostNothingIsSentAndTheFilesStay) {
  Configure("");
  KvlController& controller = Make();
  in::HttpRestResponseData response;
  EXPECT_EQ(controller.PostLogContent("text", "token", response), 16);
  EXPECT_EQ(response.responseCode, -1);
  const std::string file = Put("2026-12-15 08-00-00-000", 10);
  EXPECT_TRUE(controller.PostLogFile(0, 20000, 50));
  EXPECT_TRUE(Uploads().empty());
  EXPECT_TRUE(Exists(file));
}

// With the default sizes and 600 KB of logs, the size checks (5 s after the
// start, then every 30 minutes) post nothing; the interval upload posts
// everything. The interval is 10 s here, just past the first size check: the
// upload's own 60 s time-out scales with it, and a scale that brought a long
// interval down to seconds left a loaded machine's posts less time than they
// took (each failed post kept its file for the next interval).
TEST_F(LogPostingTest, TheIntervalUploadPostsWhatTheSizeChecksLeave) {
  platform::Timing::SetScaleForTesting(0.3);
  std::string control;
  ASSERT_TRUE(in::GetLogControlPath("TestApp", control));
  testsupport::WriteFile(control, R"({"uploadInterval":10000})");
  for (int i = 0; i < 3; ++i)
    Put("2026-12-15 0" + std::to_string(i) + "-00-00-000", 200 * 1024);
  KvlController& controller = Make();
  const int64_t start = platform::Timing::NowMs();
  controller.InitializeProfileUpdates(nullptr, nullptr, 0);
  ASSERT_TRUE(WaitForUploads(3));
  EXPECT_GE(platform::Timing::NowMs() - start, 10000);
  for (const auto& upload : Uploads())
    EXPECT_EQ(upload.header("Authorization"), "Bearer cached-token");
  // Each goes once its answer is in.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!controller.ListLogFiles().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(controller.ListLogFiles().empty());
  EXPECT_EQ(Uploads().size(), 3u);
}

// The first size check comes 5 s after the start, or 300 s when the control
// file says so; a control file that does not read as settings changes
// nothing. The file above the default maximum shows when the check ran.
TEST_F(LogPostingTest, TheControlFileMovesTheFirstSizeCheck) {
  platform::Timing::SetScaleForTesting(0.01);
  struct Case {
    const char* control;  // nullptr: no file
    bool late;
    bool invalid;
  };
  const Case cases[] = {
      {nullptr, false, false},
      {"not json", false, false},
      {R"({"uploadOnSessionStart":false})", true, false},
      // Wrong before the flag is read: nothing of it counts.
      {R"({"minFileUploadSize":"600","uploadOnSessionStart":false})", false, true},
  };
  std::string control;
  ASSERT_TRUE(in::GetLogControlPath("TestApp", control));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control ? c.control : "no file");
    log_->Clear();
    server_.ClearRequests();
    unlink(control.c_str());
    if (c.control)
      testsupport::WriteFile(control, c.control);
    Put("2026-12-15 08-00-00-000", 1100 * 1024);
    KvlController& controller = Make();
    const int64_t start = platform::Timing::NowMs();
    controller.InitializeProfileUpdates(nullptr, nullptr, 0);
    ASSERT_TRUE(WaitForUploads(1));
    const int64_t after = platform::Timing::NowMs() - start;
    if (c.late)
      EXPECT_GE(after, 300000);
    else
      EXPECT_LT(after, 300000);
    EXPECT_EQ(Count("RecurringLogPosting: Invalid Json"), c.invalid ? 1u : 0u);
    controller_.reset();
  }
}

TEST_F(LogPostingTest, TheDestructorEndsAPassUnderWay) {
  platform::Timing::SetScaleForTesting(0.01);
  script_->cancelLibraryRequests = true;
  // Every upload waits for an answer that never comes on its own.
  uploads_->Script(testbed::kLogUploadPath,
                   testbed::ScriptedAnswer{.faults = testbed::Faults{.hold = true}, .times = 0});
  std::vector<std::string> files;
  for (int i = 0; i < 5; ++i)
    files.push_back(Put("2026-12-15 0" + std::to_string(i) + "-00-00-000", 1100 * 1024));
  KvlController& controller = Make();
  controller.InitializeProfileUpdates(nullptr, nullptr, 0);
  ASSERT_TRUE(WaitForUploads(1));
  const auto start = std::chrono::steady_clock::now();
  controller_.reset();
  // Far below the upload's 60 s: the destructor did not wait for an answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // The pass ended with the first upload, still held: nothing went.
  EXPECT_EQ(Uploads().size(), 1u);
  for (const std::string& file : files)
    EXPECT_TRUE(Exists(file)) << file;
  server_.ReleaseHeld();
}

}  // namespace
}  // namespace talvo::kvlcontroller
