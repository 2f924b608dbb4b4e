/*
 * Drives EvaluateScriptFunction with the script runner from the build and checks the returned
 * bool, the result text and the logged lines. The scripts are small sources that define, or
 * deliberately fail to define, a function f, which is the name each test calls. Beyond plain
 * results the tests cover isolation between calls, endless scripts, a runner that does not exist
 * and calls from parallel threads. The runner path and the time limit are process-wide settings,
 * so they carry over from one evaluation to the next.
 */
#include "nelvoutils/js_utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "nelvoutils/log_levels.h"
#include "platform/timing_testing.h"
#include "testbed/support/build_paths.h"
#include "testbed/support/log_capture.h"

namespace {

using ::testing::StartsWith;

class JSUtilsTest : public ::testing::Test {
 protected:
  // Set before each test and not once for all, because MissingRunnerIsAContextFailure points the
  // same process-wide path at a program that does not exist.
  void SetUp() override { JSUtils::SetScriptRunnerPath(build_paths::kScriptRunner); }
};

struct Case {
  const char* name;
  const char* script;
  std::vector<std::string> arguments;
  bool succeeds;
  const char* result;  // exact, or the start of it when `prefixOnly`
  // For messages that the engine words itself, where only the beginning is fixed.
  bool prefixOnly;
};

// The failing rows differ in where they stop: parsing, top-level code, looking up f, running it,
// or the type it returns. The last three share one bare text, so a missing function and a number
// result look the same to the caller. The row with two arguments uses quotes, a backslash, a line
// feed and a UTF-8 letter to show that they arrive unchanged and as strings.
TEST_F(JSUtilsTest, ResultsAndFailureTexts) {
  const std::vector<Case> cases = {
      {"syntax error", "function f( { return 'x'; }", {}, false, "JSSyntaxError|SyntaxError", true},
      {"top-level throw",
       "function f() { return 'x'; }\nthrow new Error('boom');",
       {},
       false,
       "JSEvaluateError|Error: boom",
       false},
      {"number result", "function f() { return 42; }", {}, false, "JSFunctionCallError|", false},
      {"object result",
       "function f() { return {a: 'x'}; }",
       {},
       false,
       "JSFunctionCallError|",
       false},
      {"throw inside the function",
       "function f() { throw new Error('inner'); }",
       {},
       false,
       "JSFunctionCallError|",
       false},
      {"missing function",
       "function g() { return 'x'; }",
       {},
       false,
       "JSFunctionCallError|",
       false},
      {"no arguments",
       "function f() { return 'count=' + arguments.length; }",
       {},
       true,
       "count=0",
       false},
      {"two arguments in order",
       "function f(a, b) { return typeof a + ':' + a + '|' + typeof b + ':' + b; }",
       {"{\"os\":1}", "it's \"quoted\"\n\\ \xc3\xbc"},
       true,
       "string:{\"os\":1}|string:it's \"quoted\"\n\\ \xc3\xbc",
       false},
      {"empty string", "function f() { return ''; }", {}, true, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A value no row expects, so that a result left unwritten shows up, even in the row whose
    // answer is the empty string.
    std::string result = "stale";
    EXPECT_EQ(JSUtils::EvaluateScriptFunction(c.script, "f", c.arguments, result), c.succeeds);
    if (c.prefixOnly) {
      EXPECT_THAT(result, StartsWith(c.result));
      // Something of the engine's message must follow: the bare prefix would pass the check above
      // but fails here.
      EXPECT_GT(result.size(), std::string(c.result).size());
    } else {
      EXPECT_EQ(result, c.result);
    }
  }
}

// The first script fails in parsing and the second returns a number, which gives the two syntax
// messages and the one about a non-string value.
TEST_F(JSUtilsTest, FailuresAreLoggedAsErrors) {
  testsupport::LogCapture capture;
  std::string result;
  ASSERT_FALSE(JSUtils::EvaluateScriptFunction("function f( {", "f", {}, result));
  ASSERT_FALSE(JSUtils::EvaluateScriptFunction("function f() { return 1; }", "f", {}, result));
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.component, "NelvoUtils");
    EXPECT_EQ(line.subComponent, "JSUtils");
  }
  // Looks for single messages and not for the whole list, because CallFailed logs its own line
  // after the one about the return value.
  std::vector<std::string> errors = capture.messagesAt(nelvo::kLogError);
  EXPECT_THAT(errors, ::testing::Contains("JS Error: Incorrect Syntax."));
  EXPECT_THAT(errors, ::testing::Contains(StartsWith("JS Error: Incorrect Syntax Exception: ")));
  EXPECT_THAT(errors, ::testing::Contains("Return value of JScript is not a string or an "
                                          "exception occured in JSScript passed for execution."));
}

// The second script defines only g. If the first call's globals were still there, f would be found
// and would return "a" instead of failing.
TEST_F(JSUtilsTest, NothingSurvivesBetweenCalls) {
  std::string result;
  ASSERT_TRUE(JSUtils::EvaluateScriptFunction("var kept = 'a'; function f() { return kept; }", "f",
                                              {}, result));
  EXPECT_EQ(result, "a");
  EXPECT_FALSE(JSUtils::EvaluateScriptFunction("function g() { return 'b'; }", "f", {}, result));
  EXPECT_EQ(result, "JSFunctionCallError|");
}

TEST_F(JSUtilsTest, EndlessScriptsStopAtTheTimeLimit) {
  using std::chrono::milliseconds;
  // The limit covers starting the runner and evaluating the script too. An
  // endless evaluation stops there whatever the limit. For an endless call the
  // limit must outlast that work ten times over, and on a loaded machine the
  // work can take seconds: it is measured first, with a function that returns.
  // Neither needs a sanitized run's stretch on top.
  platform::SetUnstretchedTimingScaleForTesting(0.01);
  // Ten nominal hours are six real minutes at a scale of 0.01, ample room for the measured call to
  // finish.
  JSUtils::SetEvaluationTimeLimit(std::chrono::hours(10));
  std::string result;
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(JSUtils::EvaluateScriptFunction("function f() { return 'x'; }", "f", {}, result))
      << result;
  const auto work =
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  // Converts ten times the measured work from real to nominal time, with 60 s as the least. Work
  // of 200 ms at a scale of 0.01 gives 10 * 200 / 0.01 = 200000 ms, which is 2 s of real time;
  // work of 20 ms would give 20000 ms, so the 60 s stand.
  const auto callLimit = std::max<platform::Timing::Nominal>(
      std::chrono::seconds(60),
      milliseconds(static_cast<int64_t>(10 * work.count() / platform::Timing::Scale())));

  struct Endless {
    std::string script;
    platform::Timing::Nominal limit;  // a hundredth of it in real time
    std::string expected;
  };
  // The first script hangs before f can be called and the second inside f, so the same stop has to
  // come back under two different prefixes.
  for (const Endless& e : {
           Endless{"for (;;) {}\nfunction f() { return 'x'; }", std::chrono::seconds(60),
                   "JSEvaluateError|Script stopped after 60000 ms without finishing."},
           Endless{"function f() { for (;;) {} }", callLimit,
                   "JSFunctionCallError|Script stopped after " + std::to_string(callLimit.count()) +
                       " ms without finishing."},
       }) {
    SCOPED_TRACE(e.script);
    JSUtils::SetEvaluationTimeLimit(e.limit);
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(JSUtils::EvaluateScriptFunction(e.script, "f", {}, result));
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result, e.expected) << "the runner's work took " << work.count() << " ms";
    const auto limit = platform::Timing::Real(e.limit);
    // The lower bound shows that the limit ended the script and not an early failure; the upper
    // one leaves room for a slow machine. For 60 nominal seconds, 0.6 s in real time, the bounds
    // are 0.54 s and 11.8 s.
    EXPECT_GE(elapsed, limit * 9 / 10);
    EXPECT_LT(elapsed, limit * 3 + std::chrono::seconds(10));
  }
}

// A runner that cannot be started is reported as if the engine's context could not be created, and
// not as a runner that ended without an answer.
TEST_F(JSUtilsTest, MissingRunnerIsAContextFailure) {
  JSUtils::SetScriptRunnerPath("/nonexistent/vandry-script-runner");
  std::string result;
  EXPECT_FALSE(JSUtils::EvaluateScriptFunction("function f() { return 'x'; }", "f", {}, result));
  EXPECT_EQ(result, "JSGlobalContextCreateError");
}

TEST_F(JSUtilsTest, CallsFromSeveralThreadsStayApart) {
  std::vector<std::string> results(4);
  // Elements of char and not bool: std::vector<bool> packs its elements into shared words, so
  // threads writing neighbouring ones would race.
  std::vector<char> succeeded(4, 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    // Both vectors have their full size already, so each thread writes to its own element and
    // nothing moves. The index is captured by value because the loop goes on changing it.
    threads.emplace_back([&, i] {
      succeeded[i] = JSUtils::EvaluateScriptFunction("function f(a) { return 'got ' + a; }", "f",
                                                     {std::to_string(i)}, results[i]);
    });
  }
  // The results may be read only after the joins, which also make the threads' writes visible
  // here.
  for (std::thread& t : threads)
    t.join();
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_TRUE(succeeded[i]);
    EXPECT_EQ(results[i], "got " + std::to_string(i));
  }
}

}  // namespace
