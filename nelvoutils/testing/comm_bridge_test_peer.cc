// The other process of the bridge's tests: it connects one end of a bridge and
// plays the role its mode names.
//
//   --prefix=DIR --name=NAME    machine-wide prefix and pipe name
//   --context=N --wait=0|1 --timeout=MS   as initCommBridge takes them
//   --scale=S                   timing scale
//   --uid=U                     runs as that user (and group) from the start
//   --delay=MS                  waits that long (real time) before connecting
//   --mode=echo                 sends every packet back; a packet of type 99
//                               makes it exit at once, leaving its pipes to the kernel
//   --mode=silent               sends nothing
//   --mode=raw --length=L       no bridge: joins as context 3 by hand and writes
//                               one header with length field L and some bytes
//   --mode=hold                 no bridge: joins as context 3 by hand and holds
//                               both pipes open, silent, until it is killed
//
// The other modes end when the other end closes the connection. Exit codes: 0 done,
// 1 bad arguments, 2 could not connect, 3 anything else went wrong.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "nelvoutils/comm_bridge.h"
#include "platform/machine_names.h"
#include "platform/timing.h"

namespace {

using namespace std::chrono_literals;

constexpr int32_t kQuitType = 99;

struct Options {
  std::string prefix, name, mode = "echo";
  int context = 3;
  bool wait = true;
  uint32_t timeout = 10000;
  double scale = 0.01;
  long uid = -1;
  long delayMs = 0;
  uint32_t length = 0;
};

bool Parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    size_t equals = arg.find('=');
    if (arg.rfind("--", 0) != 0 || equals == std::string::npos)
      return false;
    std::string key = arg.substr(2, equals - 2), value = arg.substr(equals + 1);
    if (key == "prefix")
      options.prefix = value;
    else if (key == "name")
      options.name = value;
    else if (key == "mode")
      options.mode = value;
    else if (key == "context")
      options.context = std::stoi(value);
    else if (key == "wait")
      options.wait = value == "1";
    else if (key == "timeout")
      options.timeout = static_cast<uint32_t>(std::stoul(value));
    else if (key == "scale")
      options.scale = std::stod(value);
    else if (key == "uid")
      options.uid = std::stol(value);
    else if (key == "delay")
      options.delayMs = std::stol(value);
    else if (key == "length")
      options.length = static_cast<uint32_t>(std::stoul(value));
    else
      return false;
  }
  return !options.name.empty();
}

bool BecomeUser(uid_t uid) {
  gid_t gid = static_cast<gid_t>(uid);
  return setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 &&
         setresuid(uid, uid, uid) == 0;
}

int RunBridge(const Options& options) {
  CommBridge bridge;
  int result = bridge.initCommBridge(options.context, options.name, options.wait, options.timeout,
                                     nullptr, nullptr);
  if (result != 0) {
    std::fprintf(stderr, "initCommBridge returned %d\n", result);
    return 2;
  }
  for (;;) {
    CBPacket packet;
    result = bridge.readMessage(packet);
    if (result == 1) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    if (result != 0 || packet.type == CB_PktID_Terminate)
      return bridge.closeBridge() == 0 ? 0 : 3;
    if (packet.type == kQuitType)
      _exit(0);
    if (options.mode == "echo" && bridge.sendMessage(packet) != 0)
      return 3;
  }
}

// Joins as context 3 without a bridge, so the peer can break the rules.
int RunByHand(const Options& options) {
  std::string base = platform::MachineWideName("/tmp/" + options.name);
  int readFd = -1, writeFd = -1;
  for (int tries = 0; tries < 10000 && writeFd < 0; ++tries) {
    if (readFd < 0)
      readFd = open((base + "_OUT").c_str(), O_RDONLY | O_NONBLOCK);
    if (readFd >= 0)
      writeFd = open((base + "_IN").c_str(), O_WRONLY | O_NONBLOCK);
    if (writeFd < 0)
      std::this_thread::sleep_for(1ms);
  }
  if (writeFd < 0)
    return 2;
  if (options.mode == "hold") {
    for (;;)
      pause();
  }
  unsigned char frame[12 + 64];
  int32_t type = CB_PktID_WorkflowState, id = kCBPacketNone;
  std::memcpy(frame, &type, 4);
  std::memcpy(frame + 4, &id, 4);
  std::memcpy(frame + 8, &options.length, 4);
  std::memset(frame + 12, 'x', 64);
  if (write(writeFd, frame, sizeof frame) != static_cast<ssize_t>(sizeof frame))
    return 3;
  // Holds its end until the other side has closed its writer.
  pollfd hangup{readFd, POLLIN, 0};
  char drain[256];
  for (;;) {
    if (poll(&hangup, 1, 20000) <= 0)
      return 3;
    if (read(readFd, drain, sizeof drain) == 0)
      return 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!Parse(argc, argv, options))
    return 1;
  alarm(60);  // never outlive a test that went wrong
  if (options.uid >= 0 && !BecomeUser(static_cast<uid_t>(options.uid)))
    return 3;
  platform::SetMachineWidePrefixForTesting(options.prefix);
  platform::Timing::SetScaleForTesting(options.scale);
  if (options.delayMs > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(options.delayMs));
  if (options.mode == "raw" || options.mode == "hold")
    return RunByHand(options);
  if (options.mode == "echo" || options.mode == "silent")
    return RunBridge(options);
  return 1;
}
