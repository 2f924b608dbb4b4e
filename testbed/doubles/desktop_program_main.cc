// The double of the maker's desktop service and desktop client: it records how
// it was started, copies the product information file its command line names
// into the record, and, as the service, joins the Install Helper pipe its
// command line names and records the SYNC the helper sends there. Then it ends.
//
// Its scenario (testbed/doubles/double_support.h) adds role=service or
// role=client, and for the messaging side bus=SOCKET (the testbed's message
// bus, testbed/trellan/trellan_bus.h). The service then joins the bus as
// "KRDS", sends the deployment events of events= (Start, Progress:N, End,
// Error, comma-separated) at once or, with eventsOn=NAME, when the first
// message of that name reaches it (a registration, after its
// acknowledgement, or one the test delivers once the installer waits for
// them); it acknowledges each registration unless ack=no, plays the status
// run of run= for sapCode= once after the first acknowledgement (progress:N,
// extracting, failed:CODE, conflict:PROCESSES:BUTTON, uninstall:PRODUCT:BUTTON,
// completed, installed),
// gapMs= (nominal, 100 by default) before each message, records every message
// it receives ("received": name, data) and ends at the deregistration. The
// client started with --showwindow=false sends the apps-loaded message after
// appsLoadedDelayMs= (nominal), or, with appsLoadedAfter=FILE, once that file
// exists: a test that needs the installer already waiting for the message
// makes the file when it is (bounded, so a test that never does still ends).
// With startAfter=FILE any copy records its start only once that file exists,
// as a program slow to get running does.

#include <fcntl.h>
#include <json/json.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nelvoutils/comm_bridge.h"
#include "platform/machine_names.h"
#include "platform/timing.h"
#include "testbed/doubles/double_support.h"
#include "testbed/trellan/bus_client.h"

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
  // program started: a pipe not there yet is waited for. The helper is a
  // process of its own, so both waits are for real work, in real time.
  const auto pipeDeadline = testbed::doubles::PeerDeadline();
  int result = -6;
  while (true) {
    result = bridge.initCommBridge(CBPipeContextFirst, pipeName, true,
                                   testbed::doubles::PeerWaitNominalMs(), nullptr, nullptr);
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
  // SYNC follows the connection at once, or after the helper's scripted
  // (nominal) delay.
  const auto deadline = std::max(testbed::doubles::PeerDeadline(),
                                 platform::Timing::Deadline(std::chrono::minutes(10)));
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

constexpr const char* kClient = "VDDI";
constexpr const char* kRegister = "trellan.SuiteMessage.tvdc.apps.registerForStatusMessages";
constexpr const char* kDeregister = "trellan.SuiteMessage.tvdc.apps.deregisterForStatusMessages";

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) {
    if (!part.empty())
      parts.push_back(part);
  }
  return parts;
}

// One item of a status run: progress:N, extracting, failed:CODE,
// conflict:PROCESSES:BUTTON, uninstall:PRODUCT:BUTTON, completed, installed.
std::string StatusXml(const std::string& sapCode, const std::string& item) {
  const std::vector<std::string> words = Split(item, ':');
  const std::string kind = words.empty() ? "" : words[0];
  auto word = [&](size_t i) { return i < words.size() ? words[i] : std::string(); };
  std::string status = "inProgress", inner;
  if (kind == "progress") {
    inner = "<totalProgressPercent>" + word(1) + "</totalProgressPercent>";
  } else if (kind == "extracting") {
    status = "Extracting";
  } else if (kind == "failed") {
    status = "Failed";
    inner = "<errorDetails><errorCode>" + word(1) + "</errorCode></errorDetails>";
  } else if (kind == "conflict" || kind == "uninstall") {
    status = "needConfirmation";
    const bool conflict = kind == "conflict";
    inner = std::string("<confirmationDetails><confirmationType>") +
            (conflict ? "ConflictingProcess" : "LMTRUninstallInfo") +
            "</confirmationType><confirmationID>confirm-1</confirmationID>"
            "<confirmationVersion>1</confirmationVersion>" +
            (conflict ? "<confirmationBody><conflictingProcessesList>" + word(1) +
                            "</conflictingProcessesList></confirmationBody>"
                      : "<additionalData><uninstallProductName>" + word(1) +
                            "</uninstallProductName></additionalData>") +
            "<confirmationButtons><value>quit</value><id>q</id></confirmationButtons>"
            "<confirmationButtons><value>continue</value><id>" +
            word(2) + "</id></confirmationButtons></confirmationDetails>";
  } else if (kind == "completed") {
    status = "Completed";
  } else if (kind == "installed") {
    status = "alreadyInstalled";
  }
  return "<response><sapCode>" + sapCode + "</sapCode><status><command>install</command><status>" +
         status + "</status>" + inner + "</status></response>";
}

// One asynchronous products' deployment event: Start, Progress:N, End, Error.
std::string DeploymentXml(const std::string& item) {
  const std::vector<std::string> words = Split(item, ':');
  std::string xml = "<message><productCode>ASYNC</productCode><eventType>" +
                    (words.empty() ? std::string() : words[0]) + "</eventType>";
  if (words.size() > 1)
    xml += "<progress>" + words[1] + "</progress>";
  return xml + "</message>";
}

void Pause(const std::map<std::string, std::string>& scenario) {
  const auto gap = scenario.find("gapMs");
  platform::Timing::Sleep(
      std::chrono::milliseconds(gap != scenario.end() ? std::stoll(gap->second) : 100));
}

void PlayDeploymentEvents(int bus, const std::map<std::string, std::string>& scenario) {
  const auto events = scenario.find("events");
  for (const std::string& item : Split(events != scenario.end() ? events->second : "", ',')) {
    Pause(scenario);
    testbed::bus::Send(bus, kClient, "trellan.SuiteMessage.any.tvdc.app.ProductDeploymentEvent",
                       DeploymentXml(item));
  }
}

// The service on the bus: plays the deployment events, acknowledges the
// registration (unless ack=no) and plays its status run once, records what it
// receives, and ends at the deregistration or when the bus goes.
void ServeMessages(std::map<std::string, std::string>& scenario) {
  const int bus = testbed::bus::Join(scenario["bus"], "KRDS");
  if (bus < 0) {
    Record(Event("busFailed"));
    return;
  }
  Record(Event("joined"));
  const std::string eventsOn = scenario["eventsOn"];
  if (eventsOn.empty())
    PlayDeploymentEvents(bus, scenario);
  testbed::bus::Reader reader(bus);
  bool eventsPlayed = eventsOn.empty();
  bool played = false;
  Json::Value message;
  while (reader.next(message)) {
    Json::Value entry = Event("received");
    entry["name"] = message["name"];
    entry["data"] = message["data"];
    Record(entry);
    const std::string name = message["name"].asString();
    if (name == kDeregister)
      break;
    const bool acknowledged = name == kRegister && scenario["ack"] != "no";
    if (acknowledged)
      testbed::bus::Send(bus, kClient, "trellan.SuiteMessage.tvdc.apps.registrationAck", "");
    if (!eventsPlayed && name == eventsOn) {
      eventsPlayed = true;
      PlayDeploymentEvents(bus, scenario);
    }
    if (!acknowledged || played)
      continue;
    played = true;
    for (const std::string& item : Split(scenario["run"], ',')) {
      Pause(scenario);
      testbed::bus::Send(bus, kClient, "trellan.SuiteMessage.tvdc.apps.status",
                         StatusXml(scenario["sapCode"], item));
    }
  }
  ::close(bus);
}

// Waits until a test makes the file `gate` (none: no wait), bounded so a test
// that never makes it still ends.
void WaitForGate(const std::string& gate) {
  if (gate.empty())
    return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (::access(gate.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The client started hidden tells the installer its apps view loaded.
void AnnounceAppsLoaded(std::map<std::string, std::string>& scenario) {
  const auto delay = scenario.find("appsLoadedDelayMs");
  platform::Timing::Sleep(
      std::chrono::milliseconds(delay != scenario.end() ? std::stoll(delay->second) : 0));
  WaitForGate(scenario["appsLoadedAfter"]);
  const int bus = testbed::bus::Join(scenario["bus"], "TVD");
  if (bus < 0 ||
      !testbed::bus::Send(bus, kClient, "trellan.SuiteMessage.any.tvdc.app.AppsUILoaded", "")) {
    Record(Event("busFailed"));
  } else {
    Record(Event("appsLoadedSent"));
  }
  if (bus >= 0)
    ::close(bus);
}

}  // namespace

int main(int argc, char** argv) {
  testbed::doubles::Detach();
  std::map<std::string, std::string> scenario;
  if (!testbed::doubles::ReadScenario(scenario) || scenario["record"].empty())
    return 1;
  if (!scenario["role"].empty())
    g_role = scenario["role"];
  // A program slow to get running records its start once that file exists.
  WaitForGate(scenario["startAfter"]);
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
  std::thread messaging;
  if (!scenario["bus"].empty() && g_role == "service")
    messaging = std::thread(ServeMessages, std::ref(scenario));
  if (!scenario["bus"].empty() && g_role == "client" &&
      Argument(argc, argv, "showwindow") == "false")
    messaging = std::thread(AnnounceAppsLoaded, std::ref(scenario));
  const std::string helperPipe = Argument(argc, argv, "helperBridgeName");
  if (g_role == "service" && !helperPipe.empty())
    MeetInstallHelper(helperPipe);
  if (messaging.joinable())
    messaging.join();
  return 0;
}
