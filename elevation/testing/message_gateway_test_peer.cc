// The elevated child of the gateway's tests: the program the helper tool's
// double starts in place of the installer, with the installer's command line
// (--pipename=, --locale=). It reads the host overrides from the environment
// (platform/test_overrides.h) and what to do from its own variables:
//
//   GATEWAY_PEER_RECORD   the file it writes when it ends (required)
//   GATEWAY_PEER_MODE     "gateway" (default): a real MessageGateway over a
//                         recording context; "raw": a bare bridge joining as
//                         the child, recording every packet it gets
//   GATEWAY_PEER_ACTIONS  what it does once connected, ";"-separated:
//                         view=NAME|DATA (the silent mediator's message to the
//                         page), version=V, manifest=URL, lct=CODE,
//                         state=EXITCODE (the shared record, as base64),
//                         packet=TYPE|PAYLOAD (a raw packet), exit= (raw
//                         mode: ends at once, its pipes left to the kernel),
//                         ack= (raw mode: answers each packet with a type-17
//                         packet "got-TYPE")
//                         "absent": ends at once, never joining
//
// The record: "init=1" or "init=0", then "connected=CODE" (raw mode), then
// one line per call the recording fakes saw and per packet received
// ("packet TYPE PAYLOAD"), then (raw mode) "found=N", how many of the
// parent's FIFOs there were when it started, then the fields the gateway wrote ("field NAME
// VALUE"), every line's newlines written as "\n"; it is written to a
// temporary name and renamed, so it appears whole. Exit codes: 0 done, 1 the
// gateway did not start, 2 the bridge did not connect.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "analytics_wrappers/ingest_wrapper.h"
#include "analytics_wrappers/qev_wrapper.h"
#include "analytics_wrappers/testing/recording_analytics.h"
#include "api/records/workflow_shared_state.h"
#include "api/testing/fake_application_context.h"
#include "elevation/message_gateway.h"
#include "nelvoutils/comm_bridge.h"
#include "platform/machine_names.h"
#include "platform/privileges.h"
#include "platform/test_overrides.h"
#include "platform/timing.h"
#include "testbed/support/log_capture.h"
#include "ui/testing/recording_view_mediator.h"

namespace {

using namespace std::chrono_literals;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string OneLine(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos)
      end = text.size();
    if (end > start)
      parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

void WriteRecord(const std::vector<std::string>& lines) {
  const std::string path = Env("GATEWAY_PEER_RECORD");
  {
    std::ofstream out(path + ".part");
    for (const std::string& line : lines)
      out << OneLine(line) << "\n";
  }
  std::rename((path + ".part").c_str(), path.c_str());
}

// The action's key and its value's two halves around "|".
struct Action {
  std::string key, first, second;
};

Action ParseAction(const std::string& text) {
  Action action;
  const size_t equals = text.find('=');
  action.key = text.substr(0, equals);
  const std::string value = equals == std::string::npos ? "" : text.substr(equals + 1);
  const size_t bar = value.find('|');
  action.first = value.substr(0, bar);
  action.second = bar == std::string::npos ? "" : value.substr(bar + 1);
  return action;
}

int RunRaw(const std::string& pipeName) {
  std::vector<std::string> lines = {"init=1"};
  // What the parent had made when this child started.
  const std::string base =
      platform::MachineWideName("/tmp/" + MessageGateway::bridgeName(pipeName));
  int found = 0;
  for (const char* suffix : {"_IN", "_OUT"}) {
    struct stat facts {};
    found += lstat((base + suffix).c_str(), &facts) == 0 && S_ISFIFO(facts.st_mode) ? 1 : 0;
  }
  CommBridge bridge;
  const int code = bridge.initCommBridge(CBPipeContextJoining, MessageGateway::bridgeName(pipeName),
                                         true, 60000, nullptr, nullptr);
  lines.push_back("connected=" + std::to_string(code));
  if (code != 0) {
    lines.push_back("found=" + std::to_string(found));
    WriteRecord(lines);
    return 2;
  }
  bool acknowledge = false;
  for (const std::string& text : Split(Env("GATEWAY_PEER_ACTIONS"), ';')) {
    const Action action = ParseAction(text);
    acknowledge = acknowledge || action.key == "ack";
    if (action.key == "packet")
      bridge.sendMessage(CBPacket{std::stoi(action.first), kCBPacketNone, 0, action.second});
    if (action.key == "exit")
      _exit(0);  // the pipes are left to the kernel, as when the child is killed
  }
  for (;;) {
    CBPacket packet;
    const int read = bridge.readMessage(packet);
    if (read < 0)
      break;
    if (read == 1) {
      std::this_thread::sleep_for(2ms);
      continue;
    }
    lines.push_back("packet " + std::to_string(packet.type) + " " + packet.payload);
    if (acknowledge && packet.type != CB_PktID_Terminate)
      bridge.sendMessage(
          CBPacket{CB_PktID_StartLct, kCBPacketNone, 0, "got-" + std::to_string(packet.type)});
    if (packet.type == CB_PktID_Terminate)
      break;
  }
  bridge.closeBridge();
  lines.push_back("found=" + std::to_string(found));
  WriteRecord(lines);
  return 0;
}

void Perform(MessageGateway& gateway, coretest::FakeApplicationContext& context,
             const Action& action) {
  if (action.key == "view") {
    gateway.sendViewMediatorMessage(action.first, action.second, false);
  } else if (action.key == "version") {
    gateway.setTvdVersion(action.first);
  } else if (action.key == "manifest") {
    gateway.setLctManifestUrl(action.first);
  } else if (action.key == "lct") {
    gateway.requestLctWorkflow(action.first);
  } else if (action.key == "state") {
    WorkflowSharedState state;
    state.exitCode = std::stoi(action.first);
    gateway.sendPacket(CB_PktID_WorkflowState, state.toBase64());
  } else if (action.key == "packet") {
    gateway.sendPacket(std::stoi(action.first), action.second);
  }
  (void)context;
}

int RunGateway(int argc, char** argv) {
  testsupport::LogCapture log;
  auto record = std::make_shared<coretest::CallRecord>();
  coretest::InstallRecordingAnalytics(record);
  std::vector<std::string> lines;
  int exitCode = 0;
  {
    coretest::FakeApplicationContext context(record);
    uitest::InstallRecordingViewMediator(context);
    context.commandLine.parseCommandLine(argc, argv);
    context.isChild = context.commandLine.hasArgument("pipename");
    context.isAdmin = platform::IsAdministrator();
    context.installHelperPipeName = "child-install-helper";
    context.sessionId = "child-session";
    context.isJBWWorkflow = "child-jbw";
    context.config.setContextGuid("child-context", "false");
    MessageGateway gateway;
    const bool started = gateway.InitMessageGateway(context.commandLine);
    lines.push_back(started ? "init=1" : "init=0");
    if (started) {
      for (int i = 0; i < 60000 && gateway.getState() <= 1 && gateway.getFailureTag().empty(); ++i)
        std::this_thread::sleep_for(1ms);
      for (const std::string& text : Split(Env("GATEWAY_PEER_ACTIONS"), ';'))
        Perform(gateway, context, ParseAction(text));
      gateway.waitForIpcThread();
    } else {
      exitCode = 1;
    }
    for (const std::string& call : record->calls())
      lines.push_back(call);
    IFeaturesData& features = *context.getFeaturesData();
    std::string isNew;
    const std::string contextGuid = context.config.getOrCreateContextGuid(isNew);
    const IApplicationContext::ProxyCredentials proxy = context.getProxyCredentials();
    const std::pair<const char*, std::string> fields[] = {
        {"state", std::to_string(gateway.getState())},
        {"tag", gateway.getFailureTag()},
        {"installHelperPipeName", context.installHelperPipeName},
        {"sessionId", context.sessionId},
        {"isJBWWorkflow", context.isJBWWorkflow},
        {"contextGuid", contextGuid},
        {"contextInit", isNew},
        {"enableLCT", features.enableLCT ? "1" : "0"},
        {"precheckLctConsent", features.precheckLctConsent ? "1" : "0"},
        {"lctErrorCodeList", features.getLctErrorCodeList()},
        {"qevCountryCode", QEVWrapper::getInstance()->countryCode()},
        {"proxyUser", proxy.userName},
        {"proxyPassword", proxy.password},
        {"proxyRemember", context.proxyRemember ? "1" : "0"},
        {"exitCode", std::to_string(context.getWorkflowManager()->sharedState().exitCode)},
    };
    for (const auto& [name, value] : fields)
      lines.push_back(std::string("field ") + name + " " + value);
  }
  for (const std::string& message : testsupport::LogCapture::messages())
    lines.push_back("log " + message);
  WriteRecord(lines);
  return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  platform::ApplyTestOverridesFromEnvironment();
  if (Env("GATEWAY_PEER_MODE") == "absent")
    return 0;
  if (Env("GATEWAY_PEER_MODE") == "raw") {
    std::string pipeName;
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg.rfind("--pipename=", 0) == 0)
        pipeName = arg.substr(11);
    }
    return RunRaw(pipeName);
  }
  return RunGateway(argc, argv);
}
