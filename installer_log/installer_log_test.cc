/*
 * Checks that lines logged by several threads at once keep their own context strings, and that
 * lines vanish when no logger is set. A line goes from the logging call to the hook, then through
 * the fixture's logger to a registered target, which formats and stores it for the assertions.
 */
#include "installer_log/installer_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nelvoutils/log_levels.h"
#include "nelvoutils/log_target_base.h"
#include "nelvoutils/log_target_registry.h"
#include "nelvoutils/logger.h"
#include "nelvoutils/nelvo_log.h"

namespace {

// Keeps each line's third and fourth context strings with its message.
class ContextTarget : public nelvo::LogTargetBase {
 public:
  // Owned strings, so a line outlives the write call that delivered it.
  struct Line {
    std::string context2, context3, component, message;
  };
  ContextTarget() : LogTargetBase("InstallerLogTest") {
    nelvo::LogTargetRegistry::instance().addTarget(this);
  }
  // Runs before the members are destroyed, so the target is unregistered while mutex_ and lines_
  // still exist.
  ~ContextTarget() override { nelvo::LogTargetRegistry::instance().removeTarget(this); }
  bool start() override { return true; }
  bool stop() override { return true; }
  bool write(int, const char*, const char*, const char* context2, const char* context3,
             const char* component, const char*, const char* format, va_list* args, int64_t,
             bool) override {
    char message[256];
    // Without arguments the format is printed as plain text, so a percent sign in it stays
    // literal. Either way the message is cut at 255 characters.
    if (args)
      vsnprintf(message, sizeof message, format, *args);
    else
      snprintf(message, sizeof message, "%s", format);
    std::lock_guard hold(mutex_);
    lines_.push_back({context2, context3, component, message});
    return true;
  }
  void writeHeader(int, const char*, const char*, const char*, const char*,
                   const nelvo::LogHeaderRecord*, bool) override {}
  // Returns a copy made under the lock, so a test can walk it while other threads log.
  std::vector<Line> lines() {
    std::lock_guard hold(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<Line> lines_;
};

class InstallerLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The logger is set before the hook, so the first line through the hook already finds it.
    SetInstallerLogger(&logger_);
    SetLogCallback(installerLogCallback, nullptr);
  }
  void TearDown() override {
    // The reverse order: no new line enters the hook, then clearing the logger waits for one still
    // being written, so logger_ can be destroyed.
    SetLogCallback(nullptr, nullptr);
    SetInstallerLogger(nullptr);
  }
  ContextTarget target_;
  nelvo::Logger logger_{"InstallerLogTest", "", "Setup", "Setup", "ApplicationContext"};
};

// Threads logging at once never see another thread's component or
// sub-component on their lines.
TEST_F(InstallerLogTest, EachLineCarriesItsOwnCallsClassName) {
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (const char* name : {"WorkflowManager", "MessageGateway", "VDDManager"}) {
    threads.emplace_back([name] {
      for (int i = 0; i < kLines; ++i)
        InstallerLogTagged(nelvo::kLogInfo, name, i % 2 ? "InitError" : "", "%s %d", name, i);
    });
  }
  for (std::thread& thread : threads)
    thread.join();

  const std::vector<ContextTarget::Line> lines = target_.lines();
  ASSERT_EQ(lines.size(), 3u * kLines);
  for (const ContextTarget::Line& line : lines) {
    EXPECT_EQ(line.context2, "VIZA");
    // Each message starts with its thread's class name, which exposes a swapped sub-component:
    // "VDDManager 7" must carry "VDDManager" and, 7 being odd, the tag "InitError".
    EXPECT_EQ(line.message.rfind(line.context3 + " ", 0), 0u) << line.message;
    // Context B (the failure tag) is the line's component.
    const bool odd = std::stoi(line.message.substr(line.message.find(' ') + 1)) % 2 == 1;
    EXPECT_EQ(line.component, odd ? "InitError" : "") << line.message;
  }
}

TEST_F(InstallerLogTest, WithoutALoggerLinesAreDropped) {
  InstallerLog(nelvo::kLogInfo, "Main", "kept");
  // The hook stays installed, so the next line reaches it and is dropped there.
  SetInstallerLogger(nullptr);
  InstallerLog(nelvo::kLogInfo, "Main", "dropped");
  ASSERT_EQ(target_.lines().size(), 1u);
  EXPECT_EQ(target_.lines()[0].message, "kept");
}

}  // namespace
