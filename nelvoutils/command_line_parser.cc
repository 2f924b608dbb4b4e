/*
 * Fills the key-to-value map in one pass over the argument vector and answers lookups from it. An
 * argument passes through a row of checks in a fixed order; failing one drops that argument alone,
 * and the loop goes on. Nothing here clears the map, so a second parse on the same object adds to
 * what the first one stored.
 */
#include "nelvoutils/command_line_parser.h"

#include <cstring>

#include "nelvoutils/log_levels.h"
#include "nelvoutils/nelvo_log.h"

namespace {
constexpr char kClass[] = "CommandLineParser";
}

bool CommandLineParser::parseCommandLine(int argc, const char* const* argv) {
  nelvo::UtilityLog(logger_, nelvo::kLogInfo, kClass,
                    "Parsing the command line provided. Number of command line arguments is %d",
                    argc);
  // Must come before argv[0] is read below. Entries from an earlier parse stay in the map.
  if (argc < 1 || argv == nullptr) {
    nelvo::UtilityLog(
        logger_, nelvo::kLogError, kClass,
        "Argument count is zero. There should be at least one i.e. name of application.");
    return false;
  }
  nelvo::UtilityLog(logger_, nelvo::kLogDebug, kClass,
                    "First command line argument is %s, Assuming the first argument to be "
                    "executable address ignoring it.",
                    argv[0] ? argv[0] : "");
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i] ? argv[i] : "";
    nelvo::UtilityLog(logger_, nelvo::kLogDebug, kClass, "Argument specified is %s",
                      argument.c_str());
    // The process serial number some launchers add carries no setting.
    if (argument.compare(0, 4, "-psn") == 0)
      continue;
    // Tested before the dashes, so "mode", which lacks both, is logged for its missing "=".
    const size_t equals = argument.find('=');
    if (equals == std::string::npos) {
      nelvo::UtilityLog(logger_, nelvo::kLogError, kClass,
                        "The argument does not contain any \"=\"");
      continue;
    }
    // Once "--" is known to be in front, the first "=" sits at index 2 or later, so equals - 2
    // below cannot wrap around.
    if (argument.compare(0, 2, "--") != 0 || equals < 2) {
      nelvo::UtilityLog(logger_, nelvo::kLogError, kClass,
                        "The \"--\" is not there for the argument. Every argument should have "
                        "\"--\"");
      continue;
    }
    // For "--mode=a=b" equals is 6: the key is the 4 characters from index 2, "mode", and the
    // value runs from index 7, "a=b".
    std::string key = argument.substr(2, equals - 2);
    std::string value = argument.substr(equals + 1);
    if (key.empty() || value.empty()) {
      nelvo::UtilityLog(logger_, nelvo::kLogError, kClass,
                        "The argument key or value is empty for %s", argument.c_str());
      continue;
    }
    // emplace alone would also keep the first value; this check is what gets the repeat logged.
    if (arguments_.count(key) != 0) {
      nelvo::UtilityLog(logger_, nelvo::kLogError, kClass, "The argument %s already sepecified",
                        key.c_str());
      continue;
    }
    arguments_.emplace(std::move(key), std::move(value));
  }
  return true;
}

bool CommandLineParser::hasArgument(const std::string& key) const {
  return arguments_.count(key) != 0;
}

bool CommandLineParser::getArgumentValue(const std::string& key, std::string& value) const {
  auto it = arguments_.find(key);
  if (it == arguments_.end())
    return false;
  value = it->second;
  return true;
}
