#pragma once

#include <map>
#include <string>

namespace nelvo {
class Logger;
}

// Turns the process's arguments ("--key=value") into a map from key to value.
// Keys are exact, case-sensitive byte strings stored without their dashes; the
// value is everything after the first "=". The first value of a repeated key
// stays, and "-psn..." arguments (a launcher's process serial number) are
// skipped.
class CommandLineParser {
 public:
  CommandLineParser() = default;

  // The first argument (the program) is not parsed. Malformed arguments are
  // logged and left out; only a count below 1 fails.
  bool parseCommandLine(int argc, const char* const* argv);

  bool hasArgument(const std::string& key) const;
  // Copies the value when the key is present; otherwise `value` is untouched.
  bool getArgumentValue(const std::string& key, std::string& value) const;

  // Null (the default) sends the log lines along the library's route.
  void setLogger(nelvo::Logger* logger) { logger_ = logger; }

 private:
  std::map<std::string, std::string> arguments_;
  nelvo::Logger* logger_ = nullptr;
};
