#include "testbed/doubles/double_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <string>

#include "platform/machine_names.h"
#include "platform/process_start.h"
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
  // When this process began (clock ticks since boot, fixed at its fork):
  // programs one starter started in turn record in whatever order they get
  // running, so their starts are ordered by this; -1 when it cannot be read.
  const std::optional<platform::ProcessStart> start = platform::ProcessStartOf(getpid());
  started["startTicks"] = start ? static_cast<Json::Int64>(start->ticks) : Json::Int64{-1};
  started["argv"] = Json::arrayValue;
  for (int i = 1; i < argc; ++i)
    started["argv"].append(argv[i]);
  return started;
}

}  // namespace testbed::doubles
