// The other copy of the installer in the second-instance tests: a handler of
// its own over a recording context, or a bare running copy on the pipe.
//
//   --prefix=DIR --scale=S        machine-wide prefix and timing scale
//   --role=handler --mode=1 --sap=CODE [--wait-time=S]
//       a copy that finds the lock held: runs until its handler has given its
//       verdict (the "installer-running" event), then ends the handler and
//       prints the recorded calls, one a line
//   --role=handler --mode=0 --sap=CODE [--wait-time=S] [--serve=N]
//       the running copy: listens until its standard input ends (or it has
//       come to the front N times), then ends the handler and prints the
//       recorded calls
//   --role=first [--payload=TEXT]
//       a running copy by hand: waits for a copy to join, sends TEXT as the
//       active message and prints "packet <type>" for each packet until the
//       connection ends; with an empty TEXT it prints "joined" and sends
//       nothing; without a payload it ends as soon as a copy joined
//
// Exit codes: 0 done, 1 bad arguments, 2 no verdict or no connection.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "analytics_wrappers/ingest_wrapper.h"
#include "analytics_wrappers/qev_wrapper.h"
#include "analytics_wrappers/testing/recording_analytics.h"
#include "api/testing/fake_application_context.h"
#include "core/other_installer_handler.h"
#include "nelvoutils/comm_bridge.h"
#include "platform/machine_names.h"
#include "platform/timing.h"
#include "ui/testing/recording_view_mediator.h"

namespace {

using namespace std::chrono_literals;

struct Options {
  std::string prefix, role, sap, waitTime, payload;
  bool hasPayload = false;
  int mode = -1;
  size_t serve = 0;
  double scale = 0.1;
};

bool Parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t equals = arg.find('=');
    if (arg.rfind("--", 0) != 0 || equals == std::string::npos)
      return false;
    const std::string key = arg.substr(2, equals - 2), value = arg.substr(equals + 1);
    if (key == "prefix")
      options.prefix = value;
    else if (key == "scale")
      options.scale = std::stod(value);
    else if (key == "role")
      options.role = value;
    else if (key == "mode")
      options.mode = std::stoi(value);
    else if (key == "sap")
      options.sap = value;
    else if (key == "wait-time")
      options.waitTime = value;
    else if (key == "serve")
      options.serve = std::stoul(value);
    else if (key == "payload") {
      options.payload = value;
      options.hasPayload = true;
    } else {
      return false;
    }
  }
  return options.role == "first" || (options.role == "handler" && options.mode >= 0);
}

int RunHandler(const Options& options) {
  auto record = std::make_shared<coretest::CallRecord>();
  coretest::InstallRecordingAnalytics(record);
  int status = 0;
  {
    coretest::FakeApplicationContext context(record);
    uitest::InstallRecordingViewMediator(context);
    context.config.setValue("sapCode", options.sap);
    if (!options.waitTime.empty())
      context.config.setValue("installerWaitTime", options.waitTime);
    auto handler = std::make_unique<OtherInstallerHandler>(context);
    if (!handler->start(options.mode)) {
      status = 2;
    } else if (options.mode == 1) {
      const auto deadline = std::chrono::steady_clock::now() + 120s;
      while (
          record->callsStartingWith("IngestWrapper::sendEvent(,Boot Strap,check,installer-running")
              .empty()) {
        if (std::chrono::steady_clock::now() > deadline) {
          status = 2;
          break;
        }
        std::this_thread::sleep_for(5ms);
      }
    } else {
      for (;;) {
        if (options.serve > 0 &&
            record->callsStartingWith("ViewMediatorUIMac::bringApplicationToFront").size() >=
                options.serve)
          break;
        pollfd input{STDIN_FILENO, POLLIN, 0};
        char byte = 0;
        if (poll(&input, 1, 5) > 0 && read(STDIN_FILENO, &byte, 1) <= 0)
          break;  // the test ended its input
      }
    }
    handler.reset();
  }
  for (const std::string& call : record->calls())
    std::printf("%s\n", call.c_str());
  QEVWrapper::destroyInstance();
  IngestWrapper::destroyInstance();
  return status;
}

int RunFirst(const Options& options) {
  CommBridge bridge;
  if (bridge.initCommBridge(CBPipeContextFirst, OtherInstallerHandler::kPipeName, true, 10000000,
                            nullptr, nullptr) != 0)
    return 2;
  if (!options.hasPayload)
    _exit(0);  // gone as soon as a copy joined, its pipes left to the kernel
  if (options.payload.empty()) {
    std::printf("joined\n");
    std::fflush(stdout);
  } else {
    CBPacket active;
    active.type = OtherInstallerHandler::kActiveMessage;
    active.payload = options.payload;
    if (bridge.sendMessage(active) != 0)
      return 2;
  }
  for (;;) {
    CBPacket packet;
    const int result = bridge.readMessage(packet);
    if (result == 1) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    if (result != 0 || packet.type == CB_PktID_Terminate)
      break;
    std::printf("packet %d\n", packet.type);
    std::fflush(stdout);
  }
  bridge.closeBridge();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!Parse(argc, argv, options)) {
    std::fprintf(stderr, "bad arguments\n");
    return 1;
  }
  platform::SetMachineWidePrefixForTesting(options.prefix);
  platform::Timing::SetScaleForTesting(options.scale);
  return options.role == "first" ? RunFirst(options) : RunHandler(options);
}
