#pragma once

#include <json/json.h>

#include <chrono>
#include <cstdint>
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

// How long a double waits for a peer the test started: that process getting
// running, opening its end of a pipe, sending its first message. That is real
// work, which a sanitized program on a busy machine can take seconds for, so
// the bound is real time and does not shrink with the test's scale (a scaled
// two minutes were 1.2 s at 0.01); it only keeps a double whose peer never
// comes from living on. Delays a scenario scripts stay nominal.
constexpr std::chrono::minutes kPeerWait{2};

// The real deadline of a wait for a peer that starts now.
std::chrono::steady_clock::time_point PeerDeadline();

// The nominal milliseconds to hand a call that scales its wait for the peer
// (the pipe bridge's connection), so that the wait lasts kPeerWait.
uint32_t PeerWaitNominalMs();

// Appends the entry to the record as one line of JSON.
void Record(const Json::Value& entry);

// The "started" entry: this process's id and user, when it began (startTicks,
// clock ticks since boot) and its arguments.
Json::Value Started(int argc, char** argv);

}  // namespace testbed::doubles
