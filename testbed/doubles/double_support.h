#pragma once

#include <json/json.h>

#include <map>
#include <string>

// What the doubles of the maker's programs share: they end on their own and
// hold none of the test's output open, read their scenario from the file
// beside them and append what they see to the test's record.
namespace testbed::doubles {

// Caps the program's life and points its standard streams at /dev/null (the
// test's runner waits for its output to close).
void Detach();

// The scenario beside this program (its own path plus ".scenario"), key=value
// lines. "prefix" and "scale" take effect here (the scale as the test's
// process stretched it already for a slow build); "record" names the record.
// False when the file cannot be read.
bool ReadScenario(std::map<std::string, std::string>& values);

// Appends the entry to the record as one line of JSON.
void Record(const Json::Value& entry);

// The "started" entry: this process's id and user, when it began (startTicks,
// clock ticks since boot) and its arguments.
Json::Value Started(int argc, char** argv);

}  // namespace testbed::doubles
