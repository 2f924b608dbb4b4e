// Stands in for the sign-in library's utility helper. The library starts it
// with nothing but its command line:
//
//   talvo_licensing_helper --caller=ID --<mode> --filepath=REQUEST
//
// so what it does comes from "helper-scenario.json" beside the executable:
//   "record"       file that gets one JSON line per run: "argv" (after the
//                  program), "request_file", "request_text" (the file's bytes)
//                  and "request" (its elements decoded: a text per leaf, an
//                  object per element with children);
//   "store"        the file (JSON, resource name -> key -> data) behind the
//                  keychain modes, which answer "<status>@KeyChainSeparator@<data>":
//                  0 with the data, 8 for an item it does not hold;
//   "flag_file"    optional: gets "SIGNIN" after "updateidentity" and "SIGNOUT"
//                  after "signout";
//   "keep_request" true: the request file is left where it is (else deleted
//                  once read);
//   "fault"        for the keychain modes: "silent" (no output), "non_numeric",
//                  "no_separator" (prints "status" alone, 7 unless given),
//                  "leading_newline" (data after a line feed), "stderr" (a
//                  normal answer and a complaint on standard error),
//                  "exit_code_1" (a normal answer, then exit code 1), "abort"
//                  (before printing) or "sleep" (for ever, before printing).
// A run's record line is written after its other effects (request file
// deleted, flag file written) and before its answer: a test that sees the line
// of a hand-over, which nobody waits for, sees those effects too, and a
// finished keychain command has its line.

#include <fcntl.h>
#include <json/json.h>
#include <sys/file.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr char kSeparator[] = "@KeyChainSeparator@";

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  if (!Json::parseFromStream(builder, in, &value, &errors))
    return Json::Value(Json::objectValue);
  return value;
}

std::string OneLine(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// Holds an exclusive lock on `path` (made when missing) while it lives.
class FileLock {
 public:
  explicit FileLock(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_CREAT, 0600)) {
    if (fd_ >= 0)
      flock(fd_, LOCK_EX);
  }
  ~FileLock() {
    if (fd_ >= 0)
      close(fd_);
  }

 private:
  int fd_;
};

Json::Value Decode(const tinyxml2::XMLElement* element) {
  if (!element->FirstChildElement())
    return element->GetText() ? element->GetText() : "";
  Json::Value children(Json::objectValue);
  for (auto* child = element->FirstChildElement(); child; child = child->NextSiblingElement())
    children[child->Name()] = Decode(child);
  return children;
}

void AppendRecord(const std::string& path, const Json::Value& entry) {
  if (path.empty())
    return;
  FileLock lock(path + ".lock");
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << OneLine(entry) << '\n';
}

// The keychain modes on the file store: the status and, for a read, the data.
std::string Answer(const std::string& mode, const Json::Value& request, const std::string& store) {
  FileLock lock(store + ".lock");
  Json::Value items = ParseJson(ReadText(store));
  const std::string resource = request["resourcename"].asString();
  const std::string key = request["key"].asString();
  const bool held = items.isMember(resource) && items[resource].isMember(key);
  std::string answer;
  if (mode == "getitemfromstorage") {
    answer = held ? std::string("0") + kSeparator + items[resource][key].asString()
                  : std::string("8") + kSeparator;
  } else if (mode == "savetostorage") {
    items[resource][key] = request["data"].asString();
    answer = std::string("0") + kSeparator;
  } else {
    if (held)
      items[resource].removeMember(key);
    answer = std::string(held ? "0" : "8") + kSeparator;
  }
  std::ofstream(store + ".new", std::ios::binary) << OneLine(items);
  std::rename((store + ".new").c_str(), store.c_str());
  return answer;
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  const Json::Value scenario = ParseJson(ReadText(self.parent_path() / "helper-scenario.json"));

  Json::Value entry(Json::objectValue);
  entry["argv"] = Json::Value(Json::arrayValue);
  std::string mode, requestFile;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    entry["argv"].append(argument);
    if (argument.rfind("--filepath=", 0) == 0)
      requestFile = argument.substr(11);
    else if (argument.rfind("--caller=", 0) != 0 && argument.rfind("--", 0) == 0)
      mode = argument.substr(2);
  }
  const std::string text = requestFile.empty() ? "" : ReadText(requestFile);
  entry["request_file"] = requestFile;
  entry["request_text"] = text;
  tinyxml2::XMLDocument document;
  const tinyxml2::XMLElement* root = nullptr;
  if (document.Parse(text.c_str(), text.size()) == tinyxml2::XML_SUCCESS)
    root = document.FirstChildElement("KVLUInfo");
  const Json::Value request = root ? Decode(root) : Json::Value(Json::objectValue);
  entry["request"] = request;
  if (!requestFile.empty() && !scenario["keep_request"].asBool())
    unlink(requestFile.c_str());
  const std::string flagFile = scenario["flag_file"].asString();
  if (!flagFile.empty() && (mode == "updateidentity" || mode == "signout"))
    std::ofstream(flagFile, std::ios::binary) << (mode == "updateidentity" ? "SIGNIN" : "SIGNOUT");
  AppendRecord(scenario["record"].asString(), entry);
  if (mode != "getitemfromstorage" && mode != "savetostorage" && mode != "deleteitemfromstorage")
    return 0;

  const std::string fault = scenario["fault"].asString();
  if (fault == "abort")
    std::abort();
  if (fault == "sleep") {
    for (;;)
      pause();
  }
  if (fault == "silent")
    return 0;
  if (fault == "non_numeric") {
    std::fputs("ready@KeyChainSeparator@junk", stdout);
    return 0;
  }
  if (fault == "no_separator") {
    std::printf("%d", scenario.get("status", 7).asInt());
    return 0;
  }
  if (fault == "leading_newline") {
    std::printf("0%s\nsecond line", kSeparator);
    return 0;
  }
  std::fputs(Answer(mode, request, scenario["store"].asString()).c_str(), stdout);
  if (fault == "stderr")
    std::fputs("helper complains", stderr);
  return fault == "exit_code_1" ? 1 : 0;
}
