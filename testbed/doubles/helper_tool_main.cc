// The privileged helper tool's double: a daemon on the Unix-domain socket its
// scenario names, answering framed XML action requests one connection at a
// time. For each request it records the request with its client's uid and pid
// (SO_PEERCRED), copies each dependency (a relative destination is taken from
// the folder of processPath) and, when it answers success, starts processPath
// with the cmdArg values (argv, not waiting).
//
// Its scenario is the file beside it named as it is plus ".scenario", lines of
// key=value (besides prefix, scale and record, testbed/doubles/double_support.h):
//   socket=PATH      where it listens
//   mode=M           success (result Success, retCode 0), fail (Fail),
//                    lowercase (success), no-retcode (Success without retCode),
//                    not-xml, silent (no answer), close-mid-frame (half a
//                    frame, then the connection closes), oversized (a length
//                    of 2 MiB)
//   user=U           the uid (and gid) it drops to before listening (it
//                    records nothing after that)
//   replyDelayMs=N   nominal milliseconds before each answer
//   childEnvironment=NAME=value NAME=value
//                    set for the programs it starts
//   endWith=PID      the process whose end ends it too (the test that laid
//                    it out); without it, it ends ten minutes after its start
//
// The programs it starts have the environment it was started with, without
// VANDRY_TEST_PLAIN_USER and with its childEnvironment. Once it listens it writes "ready" to its
// standard output, then detaches. Records: started (argv), request (xml, uid, pid, processPath,
// cmdArgs, waitForFinish), copied (source, destination), launched (pid, argv), answering (just
// before a reply is sent).

#include <fcntl.h>
#include <grp.h>
#include <json/json.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "nelvoutils/xml_parser.h"
#include "platform/helper_tool.h"
#include "platform/timing.h"
#include "testbed/doubles/double_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using testbed::doubles::Record;

std::map<std::string, std::string> g_scenario;

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// One request frame; false when the client went away.
bool ReadRequest(int fd, std::string& text) {
  platform::HelperToolFrame frame;
  char buffer[4096];
  while (frame.step() == platform::HelperToolFrame::Step::kMore) {
    const ssize_t n = recv(fd, buffer, std::min(sizeof buffer, frame.wanted()), 0);
    if (n <= 0)
      return false;
    frame.add(buffer, static_cast<size_t>(n));
  }
  if (frame.step() != platform::HelperToolFrame::Step::kComplete)
    return false;
  text = frame.text();
  return true;
}

std::vector<std::string> Values(NelvoUtils::XMLParser& parser, const std::string& query) {
  std::vector<std::string> values;
  parser.stringValueListForXQuery(query, values);
  return values;
}

void CopyDependencies(NelvoUtils::XMLParser& parser, const std::string& processPath) {
  const fs::path base = fs::path(processPath).parent_path();
  for (const char* kind : {"file", "folder"}) {
    const std::string query = std::string("/action/actionArgs/dependencies/") + kind;
    const std::vector<std::string> sources = Values(parser, query + "/source");
    const std::vector<std::string> destinations = Values(parser, query + "/destination");
    for (size_t i = 0; i < sources.size() && i < destinations.size(); ++i) {
      fs::path target(destinations[i]);
      if (target.is_relative())
        target = base / target;
      std::error_code error;
      fs::create_directories(target, error);
      const fs::path copy = target / fs::path(sources[i]).filename();
      fs::copy(sources[i], copy, fs::copy_options::recursive | fs::copy_options::overwrite_existing,
               error);
      Json::Value entry;
      entry["event"] = "copied";
      entry["kind"] = kind;
      entry["source"] = sources[i];
      entry["destination"] = copy.string();
      entry["ok"] = !error;
      Record(entry);
    }
  }
}

void Launch(const std::string& processPath, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {processPath};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> pointers;
  for (std::string& argument : argv)
    pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  // posix_spawn returns once the program runs (or failed to), so the client's
  // connection (close-on-exec) never lives on in a child after this double.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int error =
      posix_spawn(&pid, processPath.c_str(), nullptr, &attributes, pointers.data(), environ);
  posix_spawnattr_destroy(&attributes);
  Json::Value entry;
  entry["event"] = "launched";
  entry["pid"] = static_cast<Json::Int64>(error == 0 ? pid : -1);
  entry["argv"] = Json::arrayValue;
  for (const std::string& argument : argv)
    entry["argv"].append(argument);
  Record(entry);
}

// Answers one request as the scenario says; false when the connection is to close.
bool Answer(int fd, const std::string& mode) {
  if (!g_scenario["replyDelayMs"].empty())
    platform::Timing::Sleep(platform::Timing::Nominal(std::stoll(g_scenario["replyDelayMs"])));
  std::string reply;
  if (mode == "success")
    reply = "<output><result>Success</result><retCode>0</retCode></output>";
  else if (mode == "fail")
    reply = "<output><result>Fail</result></output>";
  else if (mode == "lowercase")
    reply = "<output><result>success</result><retCode>0</retCode></output>";
  else if (mode == "no-retcode")
    reply = "<output><result>Success</result></output>";
  else if (mode == "not-xml")
    reply = "this is not <xml";
  else if (mode == "silent")
    return true;
  else if (mode == "close-mid-frame") {
    const std::string frame = platform::HelperToolFrame::Encode(
        "<output><result>Success</result><retCode>0</retCode></output>");
    WriteAll(fd, frame.substr(0, frame.size() / 2));
    return false;
  } else if (mode == "oversized") {
    WriteAll(fd, std::string("\x00\x20\x00\x00<output>", 12));
    return false;
  }
  // Recorded before it is sent, so the record holds it once the client has it.
  Json::Value entry;
  entry["event"] = "answering";
  Record(entry);
  return WriteAll(fd, platform::HelperToolFrame::Encode(reply));
}

void Serve(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size);
  const std::string mode = g_scenario["mode"].empty() ? "success" : g_scenario["mode"];
  std::string text;
  while (ReadRequest(fd, text)) {
    NelvoUtils::XMLParser parser;
    parser.initWithXMLString(text);
    std::string processPath;
    std::string waitForFinish;
    parser.stringValueForXQuery("/action/actionArgs/processPath", processPath);
    parser.stringValueForXQuery("/action/actionArgs/waitForFinish", waitForFinish);
    const std::vector<std::string> arguments = Values(parser, "/action/actionArgs/cmdArgs/cmdArg");
    Json::Value entry;
    entry["event"] = "request";
    entry["xml"] = text;
    entry["uid"] = static_cast<Json::Int64>(peer.uid);
    entry["pid"] = static_cast<Json::Int64>(peer.pid);
    entry["processPath"] = processPath;
    entry["waitForFinish"] = waitForFinish;
    entry["cmdArgs"] = Json::arrayValue;
    for (const std::string& argument : arguments)
      entry["cmdArgs"].append(argument);
    Record(entry);
    CopyDependencies(parser, processPath);
    if (mode == "success" && !processPath.empty())
      Launch(processPath, arguments);
    if (!Answer(fd, mode))
      break;
  }
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (!testbed::doubles::ReadScenario(g_scenario))
    return 2;
  // The real helper is the system's daemon: what it starts never carries the
  // override that makes root look like a plain user, which only the parent of
  // a test's windowed run has (an elevated child with it refuses to run).
  unsetenv("VANDRY_TEST_PLAIN_USER");
  std::istringstream childEnvironment(g_scenario["childEnvironment"]);
  for (std::string entry; childEnvironment >> entry;) {
    const size_t equals = entry.find('=');
    if (equals == std::string::npos || equals == 0)
      return 2;
    setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
  }
  // A test killed midway cannot end the helper its run started: it ends
  // itself once that test is gone.
  int endWith = -1;
  if (!g_scenario["endWith"].empty()) {
    endWith = static_cast<int>(syscall(SYS_pidfd_open, std::stol(g_scenario["endWith"]), 0));
    if (endWith < 0)
      return 0;
  }
  signal(SIGCHLD, SIG_IGN);  // started programs are never waited for
  const std::string path = g_scenario["socket"];
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path)
    return 2;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  unlink(path.c_str());
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return 3;
  // The peer credentials a client sees are those of whoever listens.
  Json::Value started = testbed::doubles::Started(argc, argv);
  started["role"] = "helperTool";
  Record(started);
  if (!g_scenario["user"].empty()) {
    const uid_t user = static_cast<uid_t>(std::stoul(g_scenario["user"]));
    if (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0)
      return 4;
  }
  if (listen(listener, 8) != 0)
    return 3;
  const ssize_t ready = write(STDOUT_FILENO, "ready\n", 6);
  (void)ready;
  testbed::doubles::Detach();
  for (;;) {
    pollfd waits[2] = {{listener, POLLIN, 0}, {endWith, POLLIN, 0}};
    if (poll(waits, endWith >= 0 ? 2 : 1, -1) < 0)
      continue;
    if (endWith >= 0 && waits[1].revents != 0)
      return 0;
    if ((waits[0].revents & POLLIN) == 0)
      continue;
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0)
      Serve(fd);
  }
}
