// The double of the maker's desktop service and desktop client: it records how
// it was started, copies the product information file its command line names
// into the record, and, as the service, joins the Install Helper pipe its
// command line names and records the SYNC the helper sends there. Then it ends.
//
// Its scenario (testbed/doubles/double_support.h) adds role=service or
// role=client.

#include <fcntl.h>
#include <json/json.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "nelvoutils/comm_bridge.h"
#include "platform/machine_names.h"
#include "platform/timing.h"
#include "testbed/doubles/double_support.h"

namespace {

using namespace std::chrono_literals;

std::string g_role = "client";

using testbed::doubles::Record;

Json::Value Event(const char* event) {
  Json::Value entry;
  entry["event"] = event;
  entry["role"] = g_role;
  return entry;
}

std::string Argument(int argc, char** argv, const std::string& name) {
  const std::string prefix = "--" + name + "=";
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.rfind(prefix, 0) == 0)
      return argument.substr(prefix.size());
  }
  return "";
}

// Joins the helper's pipe as its client does (the first context) and waits
// for the helper's SYNC.
void MeetInstallHelper(const std::string& pipeName) {
  CommBridge bridge;
  // The helper makes the pipe when REINIT reaches it, which may be after this
  // program started: a pipe not there yet is waited for.
  const auto pipeDeadline = platform::Timing::Deadline(std::chrono::minutes(2));
  int result = -6;
  while (true) {
    result = bridge.initCommBridge(CBPipeContextFirst, pipeName, true, 120000, nullptr, nullptr);
    if (result == 0 || result == 4 || std::chrono::steady_clock::now() > pipeDeadline)
      break;
    std::this_thread::sleep_for(20ms);
  }
  if (result != 0) {
    Json::Value entry = Event("helperFailed");
    entry["result"] = result;
    Record(entry);
    return;
  }
  const auto deadline = platform::Timing::Deadline(std::chrono::minutes(10));
  while (std::chrono::steady_clock::now() < deadline) {
    CBPacket packet;
    const int read = bridge.readMessage(packet);
    if (read == 0) {
      Json::Value entry = Event("helperSync");
      entry["pipe"] = pipeName;
      entry["type"] = packet.type;
      entry["payload"] = packet.payload;
      Record(entry);
      break;
    }
    if (read < 0)
      break;
    std::this_thread::sleep_for(5ms);
  }
  bridge.closeBridge();
}

}  // namespace

int main(int argc, char** argv) {
  testbed::doubles::Detach();
  std::map<std::string, std::string> scenario;
  if (!testbed::doubles::ReadScenario(scenario) || scenario["record"].empty())
    return 1;
  if (!scenario["role"].empty())
    g_role = scenario["role"];
  Json::Value started = testbed::doubles::Started(argc, argv);
  started["role"] = g_role;
  Record(started);

  const std::string inputXml = Argument(argc, argv, "inputXmlPath");
  if (!inputXml.empty()) {
    Json::Value entry = Event("inputXml");
    entry["path"] = inputXml;
    std::ifstream in(inputXml);
    entry["readable"] = static_cast<bool>(in);
    std::ostringstream content;
    content << in.rdbuf();
    entry["content"] = content.str();
    Record(entry);
  }
  const std::string helperPipe = Argument(argc, argv, "helperBridgeName");
  if (g_role == "service" && !helperPipe.empty())
    MeetInstallHelper(helperPipe);
  return 0;
}
