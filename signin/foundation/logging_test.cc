/*
 * Tests the logging path from a call site through Logger and LoggingCore to targets that keep what
 * they receive. A helper plays the call site: it locks LogMutex, asks for a logger and writes with
 * it. The core test builds its targets by hand to check registration and ownership. Two tests use
 * several threads to check that records stay whole and in order and that nothing is logged once
 * shutdown is marked. Debug builds add a test that taking LogMutex twice on one thread ends the
 * process with a message.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "signin/foundation/kvl_constants.h"
#include "signin/foundation/kvl_lib_context.h"
#include "signin/foundation/log_mutex.h"
#include "signin/foundation/logging_core.h"
#include "signin/foundation/session_id.h"
#include "signin/foundation/signin_logger.h"
#include "signin/foundation/testing/app_config.h"
#include "signin/foundation/testing/signin_recording_log_target.h"

namespace talvo::kvl::internal {
namespace {

using testing::LogRecording;
using testing::RecordingLogTarget;
using testing::ScopedLogRecording;

// One logging call site, as the library writes them.
template <typename Write>
bool LogAs(const char* className, Write write) {
  // The lock spans both fetching the logger and writing with it, so the callback must not log
  // through this helper or take LogMutex itself. When there is no logger, the callback is skipped.
  std::lock_guard lock(LogMutex);
  Logger* logger = GetLogger(className, "", "");
  if (logger == nullptr)
    return false;
  write(*logger);
  return true;
}

TEST(LoggerTest, TheFirstCallNamesTheLogFile) {
  ScopedLogRecording log;
  {
    std::lock_guard lock(LogMutex);
    ASSERT_NE(GetLogger("KvlAppLib", "app", "1.0"), nullptr);
    ASSERT_NE(GetLogger("KvlController", "other", "names"), nullptr);
  }
  // The names in the second call must have no effect: one target is made, and its file name joins
  // those of the first call, "KVLClient_" + "app" + "1.0" + ".log".
  ASSERT_EQ(log->madeWith.size(), 1u);
  EXPECT_EQ(log->madeWith[0].first, "app");  // names the log control file
  EXPECT_EQ(log->madeWith[0].second, "KVLClient_app1.0.log");
  EXPECT_EQ(log->opens, 1);
}

TEST(LoggerTest, EmptyNamesGiveTheDefaultLogFile) {
  ScopedLogRecording log;
  EXPECT_TRUE(LogAs("OSUtils", [](Logger&) {}));
  EXPECT_TRUE(LogAs("KvlAppLib", [](Logger&) {}));
  // Two classes have logged by now, yet they share one target.
  ASSERT_EQ(log->madeWith.size(), 1u);
  EXPECT_EQ(log->madeWith[0].first, "");
  EXPECT_EQ(log->madeWith[0].second, "KVLClient_default.log");
}

TEST(LoggerTest, RecordsCarryTheSessionAndTheCallersClass) {
  ScopedLogRecording log;
  const char* noFormat = nullptr;
  LogAs("ThrottledRequestState", [&](Logger& logger) {
    logger.Info("%s: Type: %d", "ValidateNextRequest", 7);
    // These five calls with a null format must leave no record, so this block adds only the one
    // from Info above.
    logger.Trace(noFormat);
    logger.Debug(noFormat);
    logger.Info(noFormat);
    logger.Warn("id", noFormat);
    logger.Log(30, nullptr, nullptr, noFormat);
  });
  LogAs("HttpRequest", [](Logger& logger) {
    // The first argument of Error, Fatal and Warn is the error id; a null one is recorded as an
    // empty string.
    logger.Error(nullptr, "%s failed", "Send");
    logger.Fatal("Timeout!", "%s", "Wait");
    logger.Log(30, "e", "some detail", "%s: Type: %d", "ValidateNextRequest", 7);
    logger.Trace("t");
    logger.Debug("d");
    logger.Warn("w", "warn");
  });
  const auto records = log->Records();
  // One record comes from the first block and six from the second.
  ASSERT_EQ(records.size(), 7u);
  const std::string session = GetSessionId()->GetValue();
  for (const auto& r : records) {
    EXPECT_EQ(r.sessionId, session);
    EXPECT_EQ(r.context, "KVL");
    EXPECT_EQ(r.component, "kvl-lib");
  }
  EXPECT_EQ(records[0].subComponent, "ThrottledRequestState");
  // Levels go up in tens: Trace 10, Debug 20, Info 30, Warn 40, Error 50, Fatal 60.
  EXPECT_EQ(records[0].level, 30);
  EXPECT_EQ(records[0].message, "ValidateNextRequest: Type: 7");
  EXPECT_EQ(records[0].errorId, "");
  EXPECT_EQ(records[1].subComponent, "HttpRequest");
  EXPECT_EQ(records[1].level, 50);
  EXPECT_EQ(records[1].errorId, "");
  EXPECT_EQ(records[2].level, 60);
  EXPECT_EQ(records[2].errorId, "Timeout!");
  // Log at 30 gives what Info gives, with its own error id and detail.
  EXPECT_EQ(records[3].level, 30);
  EXPECT_EQ(records[3].message, records[0].message);
  EXPECT_EQ(records[3].errorId, "e");
  EXPECT_EQ(records[3].detail, "some detail");
  EXPECT_EQ(records[4].level, 10);
  EXPECT_EQ(records[5].level, 20);
  EXPECT_EQ(records[6].level, 40);
  EXPECT_EQ(records[6].errorId, "w");
}

TEST(LoggerTest, HeadersReachTheTargets) {
  ScopedLogRecording log;
  LogAs("KvlAppLib", [](Logger& logger) { logger.WriteHeader("codec", "dev", nullptr, "x"); });
  ASSERT_EQ(log->headers.size(), 1u);
  // The session id goes in front of the caller's four values, and the null user id arrives as an
  // empty string.
  EXPECT_EQ(log->headers[0],
            (std::vector<std::string>{GetSessionId()->GetValue(), "codec", "dev", "", "x"}));
}

TEST(LoggerTest, NoLoggerAfterShutdown) {
  ScopedLogRecording log;
  EXPECT_TRUE(LogAs("KvlController", [](Logger& logger) { logger.Info("before"); }));
  // From here on GetLogger returns null, so the second callback does not run and the count stays
  // at one.
  KvlLibContext::MarkShutdown();
  EXPECT_FALSE(LogAs("KvlController", [](Logger& logger) { logger.Info("after"); }));
  EXPECT_EQ(log->Records().size(), 1u);
}

TEST(LoggerTest, ADetachedContextTakesItsLoggerAndTargetsAlong) {
  ScopedLogRecording log;
  EXPECT_TRUE(LogAs("KvlController", [](Logger& logger) { logger.Info("first"); }));
  const std::string firstSession = GetSessionId()->GetValue();
  // Detaching hands ownership to the test, which can then destroy the context at a chosen point.
  std::unique_ptr<KvlLibContext> detached = KvlLibContext::DetachInstance();
  ResetSessionId();
  detached.reset();
  // Destroying the context must take its logger down, and with it the target, which is closed once
  // and deleted.
  EXPECT_EQ(log->closes, 1);
  EXPECT_TRUE(log->destroyed);
  EXPECT_NE(GetLibraryState(), kShutdownState);  // only the process's context marks shutdown

  // The next context makes a new logger, a new target and takes the new session.
  EXPECT_TRUE(LogAs("KvlController", [](Logger& logger) { logger.Info("second"); }));
  const auto records = log->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(log->madeWith.size(), 2u);
  EXPECT_NE(records[1].sessionId, firstSession);
  EXPECT_EQ(records[1].sessionId, GetSessionId()->GetValue());
}

TEST(LoggingCoreTest, RegistersEachTargetOnceUnderItsName) {
  auto recording = std::make_shared<LogRecording>();
  auto other = std::make_shared<LogRecording>();
  // Held for the whole test because the core's calls check for it. Locals are destroyed in reverse
  // order, so the logger, whose end removes the remaining target, goes while the lock is still
  // held.
  std::lock_guard lock(LogMutex);
  std::shared_ptr<LoggingCore> core = LoggingCore::GetInstance();
  EXPECT_FALSE(core->AddTarget(nullptr));
  EXPECT_FALSE(core->RemoveTarget(nullptr));

  // Made with new because the core deletes a target it has accepted.
  auto* target = new RecordingLogTarget(recording);
  EXPECT_TRUE(core->AddTarget(target));
  EXPECT_TRUE(core->AddTarget(target));  // opened again, registered once
  EXPECT_EQ(recording->opens, 2);
  // The second add took no further reference, so the single release on removal brings the count to
  // zero.
  EXPECT_EQ(target->GetRefCount(), 1);

  // A second target under the same name gets every record too, each formatting
  // from its own copy of the arguments.
  auto* second = new RecordingLogTarget(other);
  EXPECT_TRUE(core->AddTarget(second));
  Logger logger("KVL");
  logger.Info("%s and %d", "text", 42);
  EXPECT_EQ(recording->records.at(0).message, "text and 42");
  EXPECT_EQ(other->records.at(0).message, "text and 42");

  // A target that does not open is not registered.
  auto refusing = std::make_shared<LogRecording>();
  refusing->refuseOpen = true;
  // This target and the two further down can live on the stack only because the core never accepts
  // them and so never deletes them.
  RecordingLogTarget closed(refusing);
  EXPECT_FALSE(core->AddTarget(&closed));
  logger.Info("more");
  EXPECT_TRUE(refusing->records.empty());

  // A target whose name has no list: true, and it stays the caller's.
  RecordingLogTarget stray(std::make_shared<LogRecording>(), "Elsewhere");
  EXPECT_TRUE(core->RemoveTarget(&stray));
  // A target missing from its name's list: false.
  RecordingLogTarget unlisted(std::make_shared<LogRecording>());
  EXPECT_FALSE(core->RemoveTarget(&unlisted));

  // The core deletes the target here, so the pointer must not be used afterwards. The shared
  // recording outlives it and can still be read.
  EXPECT_TRUE(core->RemoveTarget(target));
  EXPECT_TRUE(recording->destroyed);
  EXPECT_EQ(recording->closes, 1);
  logger.Info("last");
  // The removed target saw "text and 42" and "more"; the other one also got "last".
  EXPECT_EQ(recording->records.size(), 2u);
  EXPECT_EQ(other->records.size(), 3u);
}  // the logger removes the second target on its way out

TEST(LoggingThreadsTest, TwoThreadsWriteWholeRecordsWithTheirOwnClass) {
  ScopedLogRecording log;
  constexpr int kRecords = 300;
  auto writer = [](const char* className) {
    for (int i = 0; i < kRecords; ++i) {
      LogAs(className,
            [&](Logger& logger) { logger.Info("%s: %s record %d", "Run", className, i); });
    }
  };
  std::thread first(writer, "FirstWriter");
  std::thread second(writer, "SecondWriter");
  first.join();
  second.join();
  const auto records = log->Records();
  ASSERT_EQ(records.size(), 2u * kRecords);
  // The threads may interleave in any way, but the records of each one must stay in sequence: the
  // third from FirstWriter has to read "Run: FirstWriter record 2".
  int seen[2] = {0, 0};
  for (const auto& r : records) {
    EXPECT_EQ(r.message.rfind("Run: " + r.subComponent + " record ", 0), 0u) << r.message;
    const int index = r.subComponent == "FirstWriter" ? 0 : 1;
    EXPECT_EQ(r.message, "Run: " + r.subComponent + " record " + std::to_string(seen[index]++));
  }
  EXPECT_EQ(seen[0], kRecords);
  EXPECT_EQ(seen[1], kRecords);
}

TEST(LoggingThreadsTest, LoggingWhileConfigurationsChangeAndTheLibraryShutsDown) {
  ScopedLogRecording log;
  KvlLibContext& context = *KvlLibContext::GetInstance();
  // Set before the writers start, so that a missing configuration, logged as -1, can be counted as
  // a bad one.
  context.SetAppConfig(testing::AppConfigFor(kKvlEnvironmentStage));
  std::atomic<bool> shutDown{false};
  std::atomic<int> afterShutdown{0};
  std::atomic<int> badConfigurations{0};
  std::atomic<int> written{0};

  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      const std::string className = "Writer" + std::to_string(t);
      for (int i = 0;; ++i) {
        // Read before logging, not after: otherwise a record accepted just before shutdown would
        // count as late if the flag were set in between.
        const bool wasShutDown = shutDown.load();
        const bool logged = LogAs(className.c_str(), [&](Logger& logger) {
          auto config = context.GetAppConfig();
          auto runtime = context.GetRuntimeConfig();
          const int environment = config ? config->GetEnvironment() : -1;
          if (environment != kKvlEnvironmentStage && environment != kKvlEnvironmentProduction)
            ++badConfigurations;
          logger.Info("%s: %s %d env %d locale %s", "Run", className.c_str(), i, environment,
                      runtime ? runtime->appLocale.c_str() : "none");
        });
        // A refused call is a writer's only way out of its loop, so the writers run until shutdown
        // is marked.
        if (!logged)
          break;
        // Counted only for accepted calls, so after the joins this total must equal the number of
        // records.
        ++written;
        if (wasShutDown)
          ++afterShutdown;
      }
    });
  }
  std::thread changer([&] {
    // Replace the configurations while the writers run, then shut down.
    for (int i = 0; i < 400 || written.load() < 4000; ++i) {
      // The loop runs for at least 400 rounds and until 4000 records are written, so replacements
      // overlap with logging.
      context.SetAppConfig(
          testing::AppConfigFor(i % 2 == 0 ? kKvlEnvironmentProduction : kKvlEnvironmentStage));
      context.SetRuntimeConfig(std::make_unique<KvlAppRuntimeConfig>(
          KvlAppRuntimeConfig{i % 2 == 0 ? "de_DE" : "fr_FR", "App", "1"}));
    }
    // Marked before the flag is set, so a writer that sees the flag as true knows that shutdown
    // has already been marked.
    KvlLibContext::MarkShutdown();
    shutDown = true;
    // Marking a second time must leave the state as it is.
    KvlLibContext::MarkShutdown();
  });
  changer.join();
  for (auto& writer : writers)
    writer.join();

  EXPECT_EQ(GetLibraryState(), kShutdownState);
  EXPECT_EQ(badConfigurations.load(), 0);
  EXPECT_EQ(afterShutdown.load(), 0);
  const auto records = log->Records();
  EXPECT_GE(records.size(), 4000u);
  EXPECT_EQ(records.size(), static_cast<size_t>(written.load()));
  // One digit is enough for the 8 writers; more than ten would need a wider pattern. The locale is
  // "none" until the first runtime configuration is set. The two configurations are replaced
  // separately, so any pairing of environment and locale is accepted.
  const std::regex whole(R"(Run: (Writer\d) \d+ env [25] locale (none|de_DE|fr_FR))");
  for (const auto& r : records) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.message, m, whole)) << r.message;
    EXPECT_EQ(m[1].str(), r.subComponent);
  }
}

#ifndef NDEBUG
TEST(LogMutexDeathTest, LoggingFromInsideTheLoggerIsReported) {
  // This style starts the test program afresh for the child process instead of carrying on from a
  // bare fork, which is unreliable once a process has had several threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::lock_guard outer(LogMutex);
        std::lock_guard inner(LogMutex);
      },
      "asked for it again");

  // A target that logs while it writes.
  class LoggingTarget : public RecordingLogTarget {
   public:
    using RecordingLogTarget::RecordingLogTarget;
    bool WriteRecord(int32_t, const char*, const char*, const char*, const char*, const char*,
                     const char*, const char*, va_list, int64_t) override {
      // The outer LogAs still holds LogMutex while the target writes, so this call asks for it a
      // second time on the same thread.
      return LogAs("Inner", [](Logger& logger) { logger.Info("inner"); });
    }
  };
  EXPECT_DEATH(
      {
        SetLibraryLogTargetMakerForTesting([](const std::string&, const std::string&) {
          return std::make_unique<LoggingTarget>(std::make_shared<LogRecording>());
        });
        LogAs("Outer", [](Logger& logger) { logger.Info("outer"); });
      },
      "asked for it again");
}
#endif

}  // namespace
}  // namespace talvo::kvl::internal
