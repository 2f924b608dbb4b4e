/*
 * Checks how messages travel from the logging calls to their targets: which route utility code
 * takes, what levels, contexts and text arrive, and when targets start and stop. A capturing
 * target and a capturing hook copy what they receive into records, which the tests then compare.
 * The registry, the hook and the fallback logger are process-wide, so tests that register a target
 * from their own stack remove it again at their end.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "nelvoutils/log_levels.h"
#include "nelvoutils/log_target_registry.h"
#include "nelvoutils/logger.h"
#include "nelvoutils/nelvo_log.h"

namespace nelvo {
namespace {

// Owns copies of the strings, so a record stays readable after the call that delivered it. A null
// pointer cannot become a std::string, so a target has to be given empty text for a missing
// context or component.
struct Record {
  int level;
  std::string context0, context1, context2, context3, component, subComponent, message;
};

// A target that keeps every message it is given.
class CapturingTarget : public LogTargetBase {
 public:
  explicit CapturingTarget(std::string name, bool startSucceeds = true)
      : LogTargetBase(std::move(name)), startSucceeds_(startSucceeds) {}

  bool start() override {
    // Counted on each call, which is how a repeated registration shows up as a second start.
    ++starts;
    return startSucceeds_;
  }
  bool stop() override {
    ++stops;
    return true;
  }
  bool write(int level, const char* c0, const char* c1, const char* c2, const char* c3,
             const char* component, const char* subComponent, const char* format, va_list* args,
             int64_t, bool) override {
    char message[4096];
    // With an argument list the format is expanded here. Without one it is taken as finished text
    // and copied through "%s", so a percent sign in it is not interpreted.
    if (args) {
      vsnprintf(message, sizeof message, format, *args);
    } else {
      snprintf(message, sizeof message, "%s", format);
    }
    records.push_back({level, c0, c1, c2, c3, component, subComponent, message});
    return true;
  }
  void writeHeader(int, const char*, const char*, const char*, const char*, const LogHeaderRecord*,
                   bool) override {}

  std::vector<Record> records;
  int starts = 0;
  int stops = 0;

 private:
  bool startSucceeds_;
};

// Global because the hook is a plain function pointer with no place for user data; a test clears
// it before installing the hook.
std::vector<Record> g_hooked;

int CapturingHook(int level, const char* component, const char* subComponent, const char* contextA,
                  const char* contextB, const char* format, ...) {
  char message[4096];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);
  // The hook signature carries two contexts, so the last two context fields of the record stay
  // empty.
  g_hooked.push_back({level, contextA, contextB, "", "", component, subComponent, message});
  return 0;
}

// One target serves all the steps, so its record count adds up: 0 while messages are dropped or
// hooked, 1 after the logger passed in, 2 after the fallback.
TEST(LoggingRouteTest, UtilityCodeLogsThroughHookOwnLoggerOrFallback) {
  CapturingTarget target("route");
  ASSERT_TRUE(LogTargetRegistry::instance().addTarget(&target));
  Logger own("route");

  // Nothing set: the message is dropped.
  SetLogCallback(nullptr, nullptr);
  UtilityLog(nullptr, kLogInfo, "FileUtils", "dropped %d", 1);
  EXPECT_TRUE(target.records.empty());

  // The hook gets component "NelvoUtils" and the class name.
  g_hooked.clear();
  // The fallback is set here as well, so the target staying empty below shows that the hook takes
  // precedence over it.
  SetLogCallback(&CapturingHook, &own);
  UtilityLog(nullptr, kLogWarn, "FileUtils", "cannot open %s (%d)", "/x", 13);
  ASSERT_EQ(g_hooked.size(), 1u);
  EXPECT_EQ(g_hooked[0].level, kLogWarn);
  EXPECT_EQ(g_hooked[0].component, "NelvoUtils");
  EXPECT_EQ(g_hooked[0].subComponent, "FileUtils");
  EXPECT_EQ(g_hooked[0].context0, "");
  EXPECT_EQ(g_hooked[0].message, "cannot open /x (13)");
  EXPECT_TRUE(target.records.empty());

  // A logger of its own wins over the hook.
  UtilityLog(&own, kLogError, "XMLParser", "parse failed at %d", 7);
  ASSERT_EQ(target.records.size(), 1u);
  EXPECT_EQ(target.records[0].component, "");
  EXPECT_EQ(target.records[0].subComponent, "XMLParser");
  EXPECT_EQ(target.records[0].message, "parse failed at 7");
  // Still the one message from before: a logger passed in replaces the hook and does not add to
  // it.
  EXPECT_EQ(g_hooked.size(), 1u);

  // Without a hook the fallback logger takes the message.
  SetLogCallback(nullptr, &own);
  UtilityLog(nullptr, kLogDebug, "ProcessUtils", "pid %d", 42);
  ASSERT_EQ(target.records.size(), 2u);
  EXPECT_EQ(target.records[1].subComponent, "ProcessUtils");
  EXPECT_EQ(target.records[1].level, kLogDebug);

  // The fallback points to a logger on this stack, so it must be cleared before the test returns.
  SetLogCallback(nullptr, nullptr);
  LogTargetRegistry::instance().removeTarget(&target);
}

// Twelve messages are sent and nine must arrive; the size check before the loop proves that the
// three incomplete ones left no record and keeps the indexing in range.
TEST(LoggerTest, OperationsCarryLevelsContextsAndTags) {
  CapturingTarget target("ops");
  ASSERT_TRUE(LogTargetRegistry::instance().addTarget(&target));
  // The null context1 has to arrive as empty text, which the loop checks for each record.
  Logger logger("ops", "c0", nullptr, "c2", "c3");

  logger.trace("t%d", 1);
  logger.debug("d");
  logger.info("i");
  logger.warn("Comp", "w");
  // Without a tag a null component is accepted and arrives empty, unlike the tagged call further
  // down, which is dropped.
  logger.error(nullptr, "e");
  logger.fatal("Comp", "f");
  // 33 lies between two named levels (30 and 40) and must come through unrounded.
  logger.log(33, "A", "B", "l %s", "x");
  // The tag takes the place of context3 for this message alone: its row expects "TAG", while
  // untagged rows keep "c3".
  logger.info(LogTag{"TAG"}, "tagged %d", 2);
  logger.warn(LogTag{"TAG"}, "Comp", "tw");
  // Null format, tag or component in a tagged form: nothing happens.
  logger.info(static_cast<const char*>(nullptr));
  logger.info(LogTag{nullptr}, "x");
  logger.error(LogTag{"TAG"}, nullptr, "x");

  struct Expected {
    int level;
    const char* component;
    const char* subComponent;
    const char* context3;
    const char* message;
  } expected[] = {
      {10, "", "", "c3", "t1"},    {20, "", "", "c3", "d"},         {30, "", "", "c3", "i"},
      {40, "Comp", "", "c3", "w"}, {50, "", "", "c3", "e"},         {60, "Comp", "", "c3", "f"},
      {33, "A", "B", "c3", "l x"}, {30, "", "", "TAG", "tagged 2"}, {40, "Comp", "", "TAG", "tw"},
  };
  ASSERT_EQ(target.records.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const Record& r = target.records[i];
    EXPECT_EQ(r.level, expected[i].level) << i;
    EXPECT_EQ(r.component, expected[i].component) << i;
    EXPECT_EQ(r.subComponent, expected[i].subComponent) << i;
    EXPECT_EQ(r.context0, "c0") << i;
    EXPECT_EQ(r.context1, "") << i;
    EXPECT_EQ(r.context2, "c2") << i;
    EXPECT_EQ(r.context3, expected[i].context3) << i;
    EXPECT_EQ(r.message, expected[i].message) << i;
  }

  EXPECT_TRUE(logger.setContext("ctx"));
  EXPECT_TRUE(logger.setSubContext("sub"));
  // The refused null must leave the earlier value in place, so the next message still carries
  // "ctx".
  EXPECT_FALSE(logger.setContext(nullptr));
  logger.info("after");
  EXPECT_EQ(target.records.back().context2, "ctx");
  EXPECT_EQ(target.records.back().context3, "sub");
  LogTargetRegistry::instance().removeTarget(&target);
}

TEST(LogTargetRegistryTest, RegistrationStartsAndTheLastRemovalStops) {
  auto& registry = LogTargetRegistry::instance();
  CapturingTarget first("reg");
  CapturingTarget second("reg");
  CapturingTarget broken("reg", /*startSucceeds=*/false);

  EXPECT_FALSE(registry.addTarget(nullptr));
  // A target whose start fails must not stay registered, hence the count of 0.
  EXPECT_FALSE(registry.addTarget(&broken));
  EXPECT_EQ(broken.registrationCount(), 0u);

  EXPECT_TRUE(registry.addTarget(&first));
  EXPECT_TRUE(registry.addTarget(&first));  // started again, registered once
  EXPECT_EQ(first.starts, 2);
  EXPECT_EQ(first.registrationCount(), 1u);
  EXPECT_TRUE(registry.addTarget(&second));

  Logger logger("reg");
  logger.info("both %s", "see this");
  ASSERT_EQ(first.records.size(), 1u);
  ASSERT_EQ(second.records.size(), 1u);
  // Expanding a va_list uses it up, so this shows that the "%s" argument still reaches the second
  // target intact.
  EXPECT_EQ(second.records[0].message, "both see this");

  EXPECT_FALSE(registry.removeTarget(nullptr));
  EXPECT_FALSE(registry.removeTarget(&broken));  // the name is there, the target is not
  // One removal is enough although the target was added twice, since it was registered once; it is
  // then stopped and gets no more messages.
  EXPECT_TRUE(registry.removeTarget(&first));
  EXPECT_EQ(first.stops, 1);
  logger.info("only second");
  EXPECT_EQ(first.records.size(), 1u);
  EXPECT_EQ(second.records.size(), 2u);
  EXPECT_TRUE(registry.removeTarget(&second));
  EXPECT_TRUE(registry.removeTarget(&second));  // the name is gone: nothing to do
  EXPECT_EQ(second.stops, 1);

  // A name with no target drops messages silently.
  Logger nobody("nobody-listens");
  nobody.info("lost");
}

TEST(LogLevelTest, Names) {
  EXPECT_STREQ(LogLevelName(10), "TRACE");
  EXPECT_STREQ(LogLevelName(20), "DEBUG");
  EXPECT_STREQ(LogLevelName(30), "INFO");
  EXPECT_STREQ(LogLevelName(40), "WARN");
  EXPECT_STREQ(LogLevelName(50), "ERROR");
  EXPECT_STREQ(LogLevelName(60), "FATAL");
  EXPECT_STREQ(LogLevelName(70), "NONE");
  // A level without a name of its own yields "ALL", not the nearest name.
  EXPECT_STREQ(LogLevelName(35), "ALL");
}

}  // namespace
}  // namespace nelvo
