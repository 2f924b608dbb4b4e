// The double of the maker's set-up tool, as the installer runs it for each
// product of a pre-delivered layout:
//
//   Setup --install=1 --driverXML=PATH
//
// It records its start ("started": argv, uid) and the driver file it was
// given ("driver": path, whether it could be read, its product), then exits
// with the status its scenario (testbed/doubles/double_support.h) scripts for
// that product: exit.PRODUCT=N, PRODUCT being the name of the folder that
// holds the driver file; exit=N for every other product (0 by default). With
// hold.PRODUCT=1 it records "holding" and runs until SIGTERM or SIGINT comes,
// records "stopped" with the signal and exits with 128 + its number, as a
// program ended by it would report. A command line without --driverXML= exits
// with 64.

#include <json/json.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "testbed/doubles/double_support.h"

namespace {

std::string DriverArgument(int argc, char** argv) {
  const std::string prefix = "--driverXML=";
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.rfind(prefix, 0) == 0)
      return argument.substr(prefix.size());
  }
  return "";
}

// "products/PRDA/driver.xml" -> "PRDA".
std::string ProductOf(const std::string& driver) {
  const size_t slash = driver.rfind('/');
  if (slash == std::string::npos || slash == 0)
    return "";
  const size_t before = driver.rfind('/', slash - 1);
  return driver.substr(before == std::string::npos ? 0 : before + 1,
                       slash - (before == std::string::npos ? 0 : before + 1));
}

}  // namespace

int main(int argc, char** argv) {
  testbed::doubles::Detach();
  std::map<std::string, std::string> scenario;
  if (!testbed::doubles::ReadScenario(scenario))
    return 2;
  testbed::doubles::Record(testbed::doubles::Started(argc, argv));
  const std::string driver = DriverArgument(argc, argv);
  if (driver.empty())
    return 64;
  const std::string product = ProductOf(driver);
  Json::Value entry;
  entry["event"] = "driver";
  entry["path"] = driver;
  entry["product"] = product;
  entry["readable"] = static_cast<bool>(std::ifstream(driver));
  testbed::doubles::Record(entry);
  if (scenario["hold." + product] == "1") {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    Json::Value holding;
    holding["event"] = "holding";
    holding["pid"] = static_cast<Json::Int64>(getpid());
    testbed::doubles::Record(holding);
    int signal = 0;
    sigwait(&stops, &signal);
    Json::Value stopped;
    stopped["event"] = "stopped";
    stopped["signal"] = signal;
    testbed::doubles::Record(stopped);
    return 128 + signal;
  }
  const auto scripted = scenario.find("exit." + product);
  const std::string& status = scripted != scenario.end() ? scripted->second : scenario["exit"];
  return status.empty() ? 0 : std::atoi(status.c_str());
}
