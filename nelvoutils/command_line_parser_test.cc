/*
 * Tests which argument forms CommandLineParser stores, what it logs for the others, and how its
 * map behaves over repeated keys and repeated parses. The fixture pairs one parser with a log
 * capture, and its helpers turn an argument list into a parse, a key into its value and the log
 * into the error messages. Captured lines are read through static members of LogCapture, so they
 * cover whichever parser did the logging.
 */
#include "nelvoutils/command_line_parser.h"

#include <gtest/gtest.h>

#include <vector>

#include "nelvoutils/log_levels.h"
#include "testbed/support/log_capture.h"

namespace {

using testsupport::LogCapture;

class CommandLineParserTest : public ::testing::Test {
 protected:
  // An empty list gives a count of 0, which the parser refuses before it looks at the pointer.
  bool Parse(std::vector<const char*> args) {
    return parser_.parseCommandLine(static_cast<int>(args.size()), args.data());
  }
  // The marker survives a failed lookup because getArgumentValue leaves its output alone then, so
  // "<absent>" means that the key is missing.
  std::string Value(const std::string& key) {
    std::string value = "<absent>";
    parser_.getArgumentValue(key, value);
    return value;
  }
  std::vector<std::string> Errors() { return LogCapture::messagesAt(nelvo::kLogError); }

  // Declared before the parser, so it is built first and destroyed last.
  LogCapture capture_;
  CommandLineParser parser_;
};

TEST_F(CommandLineParserTest, ArgumentForms) {
  const std::string noEquals = "The argument does not contain any \"=\"";
  const std::string noDashes =
      "The \"--\" is not there for the argument. Every argument should have \"--\"";
  // The rows near the borders matter most. "-=x" has its "=" at index 1 and fails the dashes test,
  // while "--=silent" has it at index 2 and fails for its empty key. "--psn=1" begins with "--ps",
  // so the four-character "-psn" test does not catch it.
  struct Case {
    const char* argument;
    const char* key;  // looked up afterwards; null when nothing is stored
    const char* value;
    std::string error;  // empty when none is logged
  } cases[] = {
      {"--locale=de_DE", "locale", "de_DE", ""},
      {"--sourcePath=/a=b==c", "sourcePath", "/a=b==c", ""},
      {"--mode=", nullptr, nullptr, "The argument key or value is empty for --mode="},
      {"--=silent", nullptr, nullptr, "The argument key or value is empty for --=silent"},
      {"-mode=silent", nullptr, nullptr, noDashes},
      {"mode=silent", nullptr, nullptr, noDashes},
      {"-=x", nullptr, nullptr, noDashes},
      {"--mode", nullptr, nullptr, noEquals},
      {"", nullptr, nullptr, noEquals},
      {"-psn_0_12345", nullptr, nullptr, ""},
      {"-psn=1", nullptr, nullptr, ""},
      {"--psn=1", "psn", "1", ""},
  };
  for (const Case& c : cases) {
    // A new parser for the row: the fixture's would still hold the keys of earlier rows.
    CommandLineParser parser;
    LogCapture::lines().clear();
    const char* argv[] = {"/x/Installer.app/Contents/MacOS/installer", c.argument};
    ASSERT_TRUE(parser.parseCommandLine(2, argv)) << c.argument;
    std::vector<std::string> errors = Errors();
    if (c.error.empty()) {
      // The streamed text is evaluated only when the check fails, so front() is not called on an
      // empty list.
      EXPECT_TRUE(errors.empty()) << c.argument << ": " << errors.front();
    } else {
      EXPECT_EQ(errors, std::vector<std::string>{c.error}) << c.argument;
    }
    // Besides the real keys, this tries the empty key and names with a dash left on, none of which
    // may be stored.
    for (const char* key : {"mode", "locale", "sourcePath", "psn", "", "-mode", "-psn_0_12345"}) {
      std::string value = "<absent>";
      // The null test must come first, since comparing a std::string with a null pointer is
      // undefined.
      const bool expected = c.key != nullptr && std::string(key) == c.key;
      EXPECT_EQ(parser.hasArgument(key), expected) << c.argument << " key " << key;
      EXPECT_EQ(parser.getArgumentValue(key, value), expected) << c.argument << " key " << key;
      EXPECT_EQ(value, expected ? c.value : "<absent>") << c.argument << " key " << key;
    }
  }
}

TEST_F(CommandLineParserTest, RepeatedKeysKeepTheFirstAndCaseMatters) {
  // "bad" has no "=" and "--mode=RVK" repeats a key, which gives the two errors below in argument
  // order. "Locale" and "locale" are separate keys.
  ASSERT_TRUE(Parse({"prog", "--mode=silent", "bad", "--mode=RVK", "--locale=fr_FR",
                     "--Locale=ja_JP", "--pipename=p1"}));
  EXPECT_EQ(Value("mode"), "silent");
  EXPECT_EQ(Value("locale"), "fr_FR");
  EXPECT_EQ(Value("Locale"), "ja_JP");
  EXPECT_EQ(Value("LOCALE"), "<absent>");
  EXPECT_EQ(Value("pipename"), "p1");  // a malformed argument never stops the parse
  EXPECT_EQ(Errors(), (std::vector<std::string>{"The argument does not contain any \"=\"",
                                                "The argument mode already sepecified"}));
}

TEST_F(CommandLineParserTest, ProgramAloneAndNoArguments) {
  ASSERT_TRUE(Parse({"prog", "--mode=silent"}));
  EXPECT_FALSE(Parse({}));
  EXPECT_EQ(Errors().back(),
            "Argument count is zero. There should be at least one i.e. name of application.");
  EXPECT_EQ(Value("mode"), "silent");  // a failed parse keeps what was there

  CommandLineParser fresh;
  const char* argv[] = {"prog"};
  EXPECT_TRUE(fresh.parseCommandLine(1, argv));
  EXPECT_FALSE(fresh.hasArgument("prog"));
  // The fixture's parser logged that one; a count of 1 adds no error, as the loop then has nothing
  // to visit.
  EXPECT_EQ(Errors().size(), 1u);  // only the earlier count error
}

TEST_F(CommandLineParserTest, LogsThroughTheRouteUnderItsClassName) {
  ASSERT_TRUE(Parse({"/bin/prog", "--test=1"}));
  const std::vector<LogCapture::Line>& lines = LogCapture::lines();
  // Fatal on failure, because the checks below index three lines: the count, the program name and
  // the single argument.
  ASSERT_GE(lines.size(), 3u);
  for (const LogCapture::Line& line : lines) {
    // The parser passes just its class name, so this component name is supplied by the logging
    // route.
    EXPECT_EQ(line.component, "NelvoUtils");
    EXPECT_EQ(line.subComponent, "CommandLineParser");
  }
  EXPECT_EQ(lines[0].level, nelvo::kLogInfo);
  EXPECT_EQ(lines[0].message,
            "Parsing the command line provided. Number of command line arguments is 2");
  EXPECT_EQ(lines[1].level, nelvo::kLogDebug);
  EXPECT_EQ(lines[1].message,
            "First command line argument is /bin/prog, Assuming the first argument to be "
            "executable address ignoring it.");
  EXPECT_EQ(lines[2].message, "Argument specified is --test=1");
}

}  // namespace
