// The maker's log collector tool, as the installer runs it:
//
//   "Log Collector tool" sourceApp=LCA hostName=VDDI configFile=PATH
//
// Its scenario lies in its bundle, Contents/Resources/scenario.txt (a
// de-elevated tool gets a clean environment, so nothing can come through
// it), as key=value lines:
//   record=PATH   what it saw, written whole (moved into place) once read:
//                 "uid R E", "arg <each argument>", "config_read 1|0",
//                 "token_path P", "token T", "token_mode 600", "token_uid U",
//                 "folder_mode 700", "folder_uid U"
//   logs=FOLDER   where it writes its archive (made when missing)
//   archive=NAME  the archive's name ("{pid}" becomes its process id);
//                 by default "TalvoLogs_<pid>_<time>.zip"
//   release=PATH  waits until that file exists before it exits
//   wait=killed   never exits by itself
//   exit=N        its exit status (0 by default)
// A tool whose configuration or token file cannot be read exits with 70.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

std::string ReadAll(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Dirname(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::map<std::string, std::string> ReadScenario() {
  std::map<std::string, std::string> scenario;
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0)
    return scenario;
  self[length] = 0;
  // <bundle>/Contents/MacOS/<executable> -> <bundle>/Contents/Resources
  const std::string resources = Dirname(Dirname(self)) + "/Resources/scenario.txt";
  std::ifstream in(resources);
  for (std::string line; std::getline(in, line);) {
    const size_t equals = line.find('=');
    if (equals != std::string::npos)
      scenario[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return scenario;
}

// The value of the attribute `name` in the element that starts at `from`.
std::string Attribute(const std::string& xml, size_t from, const std::string& name) {
  const size_t end = xml.find('>', from);
  const std::string key = " " + name + "=\"";
  const size_t at = xml.find(key, from);
  if (at == std::string::npos || at > end)
    return "";
  const size_t start = at + key.size();
  return xml.substr(start, xml.find('"', start) - start);
}

void ReplaceAll(std::string& text, const std::string& what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> scenario = ReadScenario();
  std::ostringstream record;
  record << "uid " << getuid() << " " << geteuid() << "\n";
  std::string configPath;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    record << "arg " << argument << "\n";
    if (argument.rfind("configFile=", 0) == 0)
      configPath = argument.substr(11);
  }

  bool configRead = false;
  const std::string config = ReadAll(configPath, configRead);
  const size_t qis = config.find("<log id=\"QIS\"");
  const std::string tokenPath = qis == std::string::npos ? "" : Attribute(config, qis, "value");
  bool tokenRead = false;
  const std::string token = ReadAll(tokenPath, tokenRead);
  struct stat tokenStatus {};
  struct stat folderStatus {};
  stat(tokenPath.c_str(), &tokenStatus);
  stat(Dirname(configPath).c_str(), &folderStatus);
  record << "config_read " << (configRead ? 1 : 0) << "\n"
         << "token_path " << tokenPath << "\n"
         << "token " << token << "\n"
         << "token_mode " << std::oct << (tokenStatus.st_mode & 07777) << std::dec << "\n"
         << "token_uid " << tokenStatus.st_uid << "\n"
         << "folder_mode " << std::oct << (folderStatus.st_mode & 07777) << std::dec << "\n"
         << "folder_uid " << folderStatus.st_uid << "\n";

  if (!scenario["logs"].empty()) {
    const std::string pid = std::to_string(getpid());
    std::string name = scenario.count("archive")
                           ? scenario["archive"]
                           : "TalvoLogs_" + pid + "_" + std::to_string(std::time(nullptr)) + ".zip";
    ReplaceAll(name, "{pid}", pid);
    const std::string command = scenario["logs"];
    // Made one component at a time, as a user's program would.
    for (size_t slash = command.find('/', 1); slash != std::string::npos;
         slash = command.find('/', slash + 1))
      mkdir(command.substr(0, slash).c_str(), 0700);
    mkdir(command.c_str(), 0700);
    std::ofstream(command + "/" + name) << "archive";
    record << "archive " << name << "\n";
  }

  if (!scenario["record"].empty()) {
    const std::string path = scenario["record"];
    {
      std::ofstream out(path + ".part");
      out << record.str();
    }
    std::rename((path + ".part").c_str(), path.c_str());
  }

  if (scenario["wait"] == "killed") {
    for (;;)
      pause();
  }
  if (!scenario["release"].empty()) {
    struct stat released {};
    while (stat(scenario["release"].c_str(), &released) != 0)
      usleep(10000);
  }
  if (!configRead || !tokenRead)
    return 70;
  return std::atoi(scenario["exit"].c_str());
}
