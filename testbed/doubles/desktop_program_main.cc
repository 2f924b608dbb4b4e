// The double of the maker's desktop service and desktop client: it records how
// it was started, copies the product information file its command line names
// into the record, and, as the service, joins the Install Helper pipe its
// command line names and records the SYNC the helper sends there. Then it ends.
//
// Its scenario is the file beside it named as it is plus ".scenario", lines of
// key=value: prefix (machine-wide prefix), scale (timing scale), record (where
// it appends one JSON object a line), role (service or client).

#include <fcntl.h>
#include <json/json.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "nelvoutils/comm_bridge.h"
#include "platform/machine_names.h"
#include "platform/timing.h"

namespace {

using namespace std::chrono_literals;

std::string g_record, g_role = "client";

void Record(const Json::Value& entry) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  const std::string line = Json::writeString(builder, entry) + "\n";
  int fd = open(g_record.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return;
  ssize_t written = write(fd, line.data(), line.size());
  (void)written;
  close(fd);
}

Json::Value Event(const char* event) {
  Json::Value entry;
  entry["event"] = event;
  entry["role"] = g_role;
  return entry;
}

// The test's scale was stretched already for a slow build: the stretch this
// process would apply again is undone.
void SetScale(double scale) {
  platform::Timing::SetScaleForTesting(scale);
  const double applied = platform::Timing::Scale();
  if (applied != scale && applied > 0)
    platform::Timing::SetScaleForTesting(scale * scale / applied);
}

bool ReadScenario() {
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0)
    return false;
  std::ifstream in(std::string(self, static_cast<size_t>(length)) + ".scenario");
  std::string line;
  while (std::getline(in, line)) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos)
      continue;
    const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
    if (key == "prefix")
      platform::SetMachineWidePrefixForTesting(value);
    else if (key == "scale")
      SetScale(std::stod(value));
    else if (key == "record")
      g_record = value;
    else if (key == "role")
      g_role = value;
  }
  return !g_record.empty();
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
  alarm(600);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, fd);
      close(null);
    }
  }
  if (!ReadScenario())
    return 1;
  Json::Value started = Event("started");
  started["pid"] = static_cast<Json::Int64>(getpid());
  started["uid"] = static_cast<Json::Int64>(getuid());
  started["argv"] = Json::arrayValue;
  for (int i = 1; i < argc; ++i)
    started["argv"].append(argv[i]);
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
