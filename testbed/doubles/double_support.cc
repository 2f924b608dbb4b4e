#include "testbed/doubles/double_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "platform/machine_names.h"
#include "platform/timing.h"

namespace testbed::doubles {
namespace {

std::string g_record;

// The test's scale was stretched already for a slow build: the stretch this
// process would apply again (VANDRY_TEST_SLOWDOWN) is undone.
void SetScale(double scale) {
  platform::Timing::SetScaleForTesting(scale);
  const double applied = platform::Timing::Scale();
  if (applied != scale && applied > 0)
    platform::Timing::SetScaleForTesting(scale * scale / applied);
}

// When this process began, in clock ticks since boot (the kernel's own
// record, fixed at its fork): programs one starter started in turn record
// in whatever order they get running, so their starts are ordered by this.
// -1 when it cannot be read.
int64_t StartTicks() {
  std::ifstream in("/proc/self/stat");
  std::string stat;
  std::getline(in, stat);
  // The fields after the command name, which may hold spaces and brackets;
  // the start time is the 22nd field, the 20th after the name.
  const size_t nameEnd = stat.rfind(')');
  if (nameEnd == std::string::npos)
    return -1;
  std::istringstream fields(stat.substr(nameEnd + 1));
  std::string field;
  for (int i = 0; i < 20 && fields >> field; ++i) {
  }
  try {
    return fields ? std::stoll(field) : -1;
  } catch (const std::exception&) {
    return -1;
  }
}

}  // namespace

void Detach() {
  alarm(600);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, fd);
      close(null);
    }
  }
}

bool ReadScenario(std::map<std::string, std::string>& values) {
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0)
    return false;
  std::ifstream in(std::string(self, static_cast<size_t>(length)) + ".scenario");
  if (!in)
    return false;
  std::string line;
  while (std::getline(in, line)) {
    const size_t equals = line.find('=');
    if (equals != std::string::npos)
      values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  if (values.count("prefix") != 0)
    platform::SetMachineWidePrefixForTesting(values["prefix"]);
  if (values.count("scale") != 0)
    SetScale(std::stod(values["scale"]));
  g_record = values["record"];
  return true;
}

std::chrono::steady_clock::time_point PeerDeadline() {
  return std::chrono::steady_clock::now() + kPeerWait;
}

uint32_t PeerWaitNominalMs() {
  const double realMs = std::chrono::duration<double, std::milli>(kPeerWait).count();
  const double scale = platform::Timing::Scale();
  const double nominal = scale > 0 ? realMs / scale : realMs;
  return static_cast<uint32_t>(
      std::min(nominal, static_cast<double>(std::numeric_limits<uint32_t>::max())));
}

void Record(const Json::Value& entry) {
  if (g_record.empty())
    return;
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  const std::string line = Json::writeString(builder, entry) + "\n";
  // One write per line, appended: lines of several threads or programs never mix.
  int fd = open(g_record.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return;
  ssize_t written = write(fd, line.data(), line.size());
  (void)written;
  close(fd);
}

Json::Value Started(int argc, char** argv) {
  Json::Value started;
  started["event"] = "started";
  started["pid"] = static_cast<Json::Int64>(getpid());
  started["uid"] = static_cast<Json::Int64>(getuid());
  started["startTicks"] = static_cast<Json::Int64>(StartTicks());
  started["argv"] = Json::arrayValue;
  for (int i = 1; i < argc; ++i)
    started["argv"].append(argv[i]);
  return started;
}

}  // namespace testbed::doubles
