// The Install Helper's double: started as the maker's helper is, with
// --pipename=NAME, it joins the opposite end of that pipe, sends SYNC, checks
// the client's AUTH and answers AUTH_RESP; after REINIT it makes the named
// pipe (mode 0600, handed to its next client's user) and serves it with a
// fresh SYNC, while it goes on serving the pipe that carried REINIT. The
// next client of the pipe the elevated child names (over the pipe of the
// command line) is the child's parent; of the pipes that parent names later,
// a desktop program it starts as the console user.
// It ends when every pipe's client went away or did not come.
//
// Its scenario is the file beside it named as it is plus ".scenario", lines of
// key=value (besides prefix, scale and record, testbed/doubles/double_support.h):
//   mode=M         normal, no-sync, not-sync, exit-after-sync, estatus-false,
//                  estatus-FALSE, signstatus-false, signstatus-missing
//   syncDelayMs=N  nominal milliseconds between the connection and SYNC
//   pipeOwner=U    the user every pipe it makes is handed to
//   consoleUser=U  the console user, who gets the pipes named over a pipe
//                  made after REINIT (without it: the client's parent's user)
//
// Records: started (argv), connected, connectFailed (result), sentSync,
// auth (token, pid, token2, tokenValid, token2Valid, pidValid), reinit
// (pipeName), pipeMade (owner, mode), peerClosed, other (payload).

#include <fcntl.h>
#include <json/json.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nelvoutils/comm_bridge.h"
#include "nelvoutils/xml_parser.h"
#include "platform/machine_names.h"
#include "platform/text.h"
#include "platform/timing.h"
#include "testbed/doubles/double_support.h"

namespace {

using namespace std::chrono_literals;

struct Scenario {
  std::string mode = "normal";
  int64_t syncDelayMs = 0;
  long pipeOwner = -1;
  long consoleUser = -1;
};
Scenario g_scenario;

using testbed::doubles::Record;

Json::Value Event(const char* event, const std::string& pipe) {
  Json::Value entry;
  entry["event"] = event;
  entry["pipe"] = pipe;
  return entry;
}

bool ReadScenario() {
  std::map<std::string, std::string> values;
  if (!testbed::doubles::ReadScenario(values))
    return false;
  if (!values["mode"].empty())
    g_scenario.mode = values["mode"];
  if (!values["syncDelayMs"].empty())
    g_scenario.syncDelayMs = std::stoll(values["syncDelayMs"]);
  if (!values["pipeOwner"].empty())
    g_scenario.pipeOwner = std::stol(values["pipeOwner"]);
  if (!values["consoleUser"].empty())
    g_scenario.consoleUser = std::stol(values["consoleUser"]);
  return true;
}

// Why the last digest on this thread failed (OpenSSL's own words), for the auth record.
thread_local std::string g_digestError;

std::string HexDigest(const EVP_MD* kind, const std::string& input) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &size, kind, nullptr) != 1) {
    char reason[256] = "no error queued";
    if (const unsigned long code = ERR_get_error())
      ERR_error_string_n(code, reason, sizeof reason);
    g_digestError = std::string(EVP_MD_get0_name(kind)) + ": " + reason;
    return "";
  }
  return platform::HexText(digest, size);
}

// The token input of a minute `offset` minutes from now.
std::string TokenInput(int offset) {
  std::time_t when = std::time(nullptr) + offset * 60;
  std::tm utc{};
  gmtime_r(&when, &utc);
  char minute[64];
  std::snprintf(minute, sizeof minute, "%04d-%02d-%02d %02d:%02d", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min);
  return std::string(VANDRY_INSTALL_HELPER_WORD_A) + minute + VANDRY_INSTALL_HELPER_WORD_B;
}

// The token matches a minute within one of now.
bool TokenMatches(const EVP_MD* kind, const std::string& token) {
  for (int offset = -1; offset <= 1; ++offset) {
    if (!token.empty() && HexDigest(kind, TokenInput(offset)) == token)
      return true;
  }
  return false;
}

// A field of /proc/<pid>/status ("PPid", "Uid"): its first number, or -1.
long StatusField(long pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0)
      return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

std::string Field(NelvoUtils::XMLParser& parser, const char* name) {
  std::string value;
  parser.stringValueForXQuery(std::string("/msg/") + name, value);
  return value;
}

int Send(CommBridge& bridge, const std::map<std::string, std::string>& fields,
         const std::string& msgId) {
  NelvoUtils::XMLParser parser;
  NelvoUtils::XMLNodeHandle root = nullptr;
  parser.initWithXMLString("<msg/>");
  parser.getRootNode(root);
  parser.addChildToNode("msgId", msgId, root);
  for (const auto& [name, value] : fields)
    parser.addChildToNode(name, value, root);
  CBPacket packet;
  packet.type = CB_PktID_InstallHelperMessage;
  parser.getXMLString(packet.payload);
  return bridge.sendMessage(packet);
}

// Makes both FIFOs of `name` 0600 and hands them to `owner` on their
// descriptors, so that a client of that user can open them.
bool MakePipe(const std::string& name, uid_t owner) {
  for (const char* side : {"_IN", "_OUT"}) {
    std::string path = platform::MachineWideName("/tmp/" + name + side);
    if (mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST)
      return false;
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    struct stat facts {};
    if (fd < 0 || fstat(fd, &facts) != 0 || !S_ISFIFO(facts.st_mode) ||
        fchown(fd, owner, static_cast<gid_t>(-1)) != 0 || fchmod(fd, 0600) != 0) {
      if (fd >= 0)
        close(fd);
      return false;
    }
    close(fd);
  }
  Json::Value entry = Event("pipeMade", name);
  entry["owner"] = static_cast<Json::Int64>(owner);
  Record(entry);
  return true;
}

void RemovePipe(const std::string& name) {
  for (const char* side : {"_IN", "_OUT"})
    unlink(platform::MachineWideName("/tmp/" + name + side).c_str());
}

// The user of the next client of a pipe named by REINIT from `clientPid`:
// over the pipe of the command line that is the elevated child, whose parent
// comes next; over a pipe made after REINIT it is that parent, which hands
// the name to a desktop program it starts as the console user.
uid_t NextOwner(long clientPid, bool overMadePipe) {
  long owner = g_scenario.pipeOwner;
  if (owner < 0 && overMadePipe)
    owner = g_scenario.consoleUser;
  if (owner < 0)
    owner = StatusField(StatusField(clientPid, "PPid"), "Uid");
  return owner < 0 ? geteuid() : static_cast<uid_t>(owner);
}

std::mutex g_servingLock;
std::vector<std::thread> g_serving;

void Serve(std::string name, uid_t expectedPeer, bool madeHere);

// REINIT: the helper serves the named pipe as well, made for the client's
// user, while it goes on serving the pipe that carried the message.
void ServeAlso(const std::string& name, uid_t owner) {
  if (!MakePipe(name, owner))
    return;
  std::lock_guard hold(g_servingLock);
  g_serving.emplace_back(Serve, name, owner, true);
}

// Serves one pipe until its client goes away or does not come.
void Serve(std::string name, uid_t expectedPeer, bool madeHere) {
  CommBridge bridge;
  bridge.setExpectedPeerUid(expectedPeer);
  // The client is a process the test or the installer starts: its start is
  // real work, waited for in real time.
  int result = bridge.initCommBridge(CBPipeContextJoining, name, true,
                                     testbed::doubles::PeerWaitNominalMs(), nullptr, nullptr);
  if (result != 0) {
    Json::Value entry = Event("connectFailed", name);
    entry["result"] = result;
    Record(entry);
    if (madeHere)
      RemovePipe(name);
    return;
  }
  Record(Event("connected", name));
  const std::string& mode = g_scenario.mode;
  if (mode != "no-sync") {
    if (g_scenario.syncDelayMs > 0)
      platform::Timing::Sleep(std::chrono::milliseconds(g_scenario.syncDelayMs));
    Send(bridge, {}, mode == "not-sync" ? "HELLO" : "SYNC");
    Record(Event("sentSync", name));
  }
  long clientPid = -1;
  while (true) {
    CBPacket packet;
    int read = bridge.readMessage(packet);
    if (read == 1) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    if (read < 0 || packet.type == CB_PktID_Terminate) {
      Record(Event("peerClosed", name));
      break;
    }
    NelvoUtils::XMLParser parser;
    parser.initWithXMLString(packet.payload);
    std::string msgId = Field(parser, "msgId");
    if (msgId == "AUTH") {
      Json::Value entry = Event("auth", name);
      entry["packetType"] = packet.type;
      entry["packetId"] = packet.id;
      std::string token = Field(parser, "token"), token2 = Field(parser, "token2");
      std::string pid = Field(parser, "pid");
      entry["token"] = token;
      entry["pid"] = pid;
      entry["hasToken2"] = parser.nodeExistsXQuery("/msg/token2");
      entry["token2"] = token2;
      g_digestError.clear();  // only this check's failures belong in its record
      bool tokenValid = TokenMatches(EVP_md5(), token);
      bool token2Valid = token2.empty() || TokenMatches(EVP_sha256(), token2);
      clientPid = pid.empty() ? -1 : std::stol(pid);
      bool pidValid = clientPid > 0 && kill(static_cast<pid_t>(clientPid), 0) == 0;
      entry["tokenValid"] = tokenValid;
      entry["token2Valid"] = token2Valid;
      entry["pidValid"] = pidValid;
      // A valid-looking token judged invalid names the digest's failure.
      if (!g_digestError.empty())
        entry["digestError"] = g_digestError;
      Record(entry);
      if (mode == "exit-after-sync")
        _exit(0);
      std::map<std::string, std::string> answer;
      answer["eStatus"] = tokenValid && token2Valid && pidValid ? "true" : "false";
      answer["signStatus"] = "true";
      if (mode == "estatus-false")
        answer["eStatus"] = "false";
      else if (mode == "estatus-FALSE")
        answer["eStatus"] = "FALSE";
      else if (mode == "signstatus-false")
        answer["signStatus"] = "false";
      else if (mode == "signstatus-missing")
        answer.erase("signStatus");
      Send(bridge, answer, "AUTH_RESP");
    } else if (msgId == "REINIT") {
      Json::Value entry = Event("reinit", name);
      std::string next = Field(parser, "pipeName");
      entry["pipeName"] = next;
      Record(entry);
      ServeAlso(next, NextOwner(clientPid, madeHere));
    } else {
      Json::Value entry = Event("other", name);
      entry["payload"] = packet.payload;
      Record(entry);
    }
  }
  bridge.closeBridge();
  if (madeHere)
    RemovePipe(name);
}

}  // namespace

int main(int argc, char** argv) {
  testbed::doubles::Detach();
  if (!ReadScenario())
    return 1;
  Record(testbed::doubles::Started(argc, argv));
  if (argc != 2 || std::string(argv[1]).rfind("--pipename=", 0) != 0)
    return 1;
  // Two pipes may check their clients' tokens at once, and first fetches of one
  // digest made at once on two threads have been seen to fail with OpenSSL 3.0:
  // each digest is fetched here, before any pipe has a thread of its own.
  HexDigest(EVP_md5(), "");
  HexDigest(EVP_sha256(), "");
  Serve(std::string(argv[1]).substr(11), geteuid(), false);
  // The pipes REINIT named, until each one's client is gone; a pipe may name
  // yet another meanwhile.
  while (true) {
    std::thread next;
    {
      std::lock_guard hold(g_servingLock);
      if (g_serving.empty())
        break;
      next = std::move(g_serving.back());
      g_serving.pop_back();
    }
    next.join();
  }
  return 0;
}
