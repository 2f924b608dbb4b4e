#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "signin/controller/kvl_controller.h"
#include "signin/controller/testing/scripted_kvl_app_lib.h"
#include "signin/foundation/kvl_app_config.h"
#include "signin/foundation/kvl_lib_context.h"
#include "signin/foundation/os_utils.h"
#include "signin/foundation/testing/recording_log_target.h"
#include "testbed/support/test_support.h"

namespace talvo::kvlcontroller {
namespace {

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

}  // namespace
}  // namespace talvo::kvlcontroller
