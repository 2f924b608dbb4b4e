/*
 * Turns a JSON control file into the library's log level and roll interval, and writes such a file
 * back. LoadLogControlConfig runs while the logging lock is held: it parses the file, has a
 * LogControl convert the members, and copies the results into the log target; marker files decide
 * only when no JSON could be parsed. SaveLogControl takes the lock itself for its messages, so its
 * caller must not hold it.
 */
#include "signin/foundation/log_control.h"

#include <json/json.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "platform/file_io.h"
#include "signin/foundation/kvl_lib_context.h"
#include "signin/foundation/library_files.h"
#include "signin/foundation/log_mutex.h"
#include "signin/foundation/signin_file_utils.h"
#include "signin/foundation/signin_log_target_base.h"
#include "signin/foundation/signin_logger.h"
#include "signin/foundation/signin_os_utils.h"
#include "signin/foundation/signin_string_utils.h"

namespace talvo::kvl::internal {
namespace {

constexpr char kControlPrefix[] = "KVLClient_";
constexpr char kControlExtension[] = ".kvllogcontrolconfig";

struct NamedLevel {
  const char* name;
  int32_t level;
};
constexpr NamedLevel kLevels[] = {
    {"ALL", 0},   {"TRACE", 10}, {"DEBUG", 20}, {"INFO", 30},
    {"WARN", 40}, {"ERROR", 50}, {"FATAL", 60}, {"NONE", 70},
};

}  // namespace

int32_t LogLevelFromName(const std::string& name) {
  for (const NamedLevel& entry : kLevels) {
    if (CompareNoCase(name, entry.name))
      return entry.level;
  }
  return 30;
}

// Repeats the member initialisers of the class, so change both together. The level text is left
// alone: after a failure it can still say "debug" while the level is 30.
void LogControl::ResetToDefaults() {
  level_ = 30;
  minFileUploadSize_ = 500;
  maxFileUploadSize_ = 1000;
  uploadInterval_ = 86400000;
  uploadOnSessionStart_ = true;
  uploadOnError_ = true;
}

bool LogControl::Deserialize(const Json::Value& value) {
  try {
    // A null root passes and, having no members, yields INFO and true; an array or a plain value
    // joins the conversion errors in the handler below.
    if (!value.isObject() && !value.isNull())
      throw Json::LogicError("the log control settings are no object");
    const Json::Value& level = value["level"];
    // A number is converted to text as well, so a level of 20 becomes "20", matches no name and
    // means INFO.
    const std::string text = level.isNull() ? std::string() : level.asString();
    level_ = 30;
    levelText_ = "INFO";
    for (const NamedLevel& entry : kLevels) {
      if (CompareNoCase(text, entry.name)) {
        level_ = entry.level;
        levelText_ = text;
      }
    }
    // asUInt64 throws on a negative number or on text, and the handler then also drops the members
    // already read.
    if (value.isMember("minFileUploadSize"))
      minFileUploadSize_ = value["minFileUploadSize"].asUInt64();
    if (value.isMember("maxFileUploadSize"))
      maxFileUploadSize_ = value["maxFileUploadSize"].asUInt64();
    if (value.isMember("uploadInterval"))
      uploadInterval_ = value["uploadInterval"].asUInt64();
    if (value.isMember("uploadOnSessionStart"))
      uploadOnSessionStart_ = value["uploadOnSessionStart"].asBool();
    if (value.isMember("uploadOnError"))
      uploadOnError_ = value["uploadOnError"].asBool();
    return true;
  } catch (const Json::Exception&) {
    ResetToDefaults();
    // LogMutex is not recursive: while the logger is being made this thread already holds it, and
    // locking again would hang, or abort in a debug build.
    if (!logging_)
      return false;
    std::lock_guard lock(LogMutex);
    if (Logger* logger = GetLogger(className_, "", ""))
      logger->Error("", "Exception thrown in %s", "Deserialize");
    return false;
  }
}

bool GetLogControlPath(const std::string& name, std::string& path) {
  std::string folder;
  if (name.empty() || OSUtils::GetLogFolder(folder) != 0)
    return false;
  path = folder + "/" + kControlPrefix + name + kControlExtension;
  return true;
}

void LogTargetBase::LoadLogControlConfig(int32_t defaultLevel, const std::string& name) {
  level_ = defaultLevel;
  std::string folder;
  if (OSUtils::GetLogFolder(folder) != 0)
    return;
  try {
    std::string path;
    std::string content;
    Json::Value root;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    if (GetLogControlPath(name, path)) {
      ReadLibraryFile(path, content);  // a missing file reads as empty, which does not parse
    }
    if (!path.empty() &&
        reader->parse(content.data(), content.data() + content.size(), &root, &errors)) {
      LogControl record;
      // The logger is being made under LogMutex: the record must not log.
      record.SetLogging(false);
      // The result is ignored because a failed record still holds usable defaults, level 30 and an
      // interval of 86400 seconds. Such a file counts as found, so no marker is consulted.
      record.Deserialize(root);
      // Milliseconds become whole seconds and can only shorten the interval: against 1800, a value
      // of 600000 gives 600, while 3600000 gives 3600 and changes nothing.
      const uint64_t seconds = record.GetUploadInterval() / 1000;
      if (seconds < static_cast<uint64_t>(rollInterval_))
        rollInterval_ = static_cast<int64_t>(seconds);
      level_ = record.GetLevel();
      return;
    }
  } catch (...) {
    // A control file that cannot be read counts as none.
  }

  // The first marker found decides, also when it changes nothing.
  struct Marker {
    std::string path;
    int32_t level;
    // Set for the debug markers, which must not make a more detailed log coarser: a default of 10
    // stays 10.
    bool onlyLowers;
  };
  std::string trace = fileName_;
  std::string debug = fileName_;
  if (!ChangePathExtension(trace, "trace") || !ChangePathExtension(debug, "debug"))
    return;
  const Marker markers[] = {
      {trace, 10, false},
      {debug, 20, true},
      {"rvk.trace", 10, false},
      {"rvk.debug", 20, true},
  };
  for (const Marker& marker : markers) {
    std::string path = folder;
    if (!AppendPathComponent(path, marker.path))
      return;
    if (!IsFile(path))
      continue;
    if (!marker.onlyLowers || defaultLevel > marker.level)
      level_ = marker.level;
    return;
  }
}

void SaveLogControl(const std::string& name, const LogControl& record,
                    const std::string& callerName) {
  {
    // Held for this message only; the failure branch below locks again, which would hang if this
    // lock lived on.
    std::lock_guard lock(LogMutex);
    if (Logger* logger = GetLogger(callerName, "", ""))
      logger->Debug("%s invoked", "SaveLogControl");
  }
  std::string path;
  if (!GetLogControlPath(name, path))
    return;
  Json::Value root(Json::objectValue);
  root["level"] = record.GetLevelText();
  root["minFileUploadSize"] = Json::UInt64(record.GetMinFileUploadSize());
  root["maxFileUploadSize"] = Json::UInt64(record.GetMaxFileUploadSize());
  root["uploadInterval"] = Json::UInt64(record.GetUploadInterval());
  root["uploadOnSessionStart"] = record.GetUploadOnSessionStart();
  root["uploadOnError"] = record.GetUploadOnError();
  const std::string text = Json::writeString(Json::StreamWriterBuilder(), root);
  platform::UniqueFd fd = OpenLibraryFile(path, LibraryFileMode::kTruncate);
  // Closing by hand lets an error reported only at close count as a failed write; release() keeps
  // the UniqueFd from closing the descriptor a second time.
  const bool written = fd.valid() && platform::WriteAll(fd.get(), text.data(), text.size()) &&
                       close(fd.release()) == 0;
  if (!written) {
    std::lock_guard lock(LogMutex);
    if (Logger* logger = GetLogger(callerName, "", ""))
      logger->Error("", "Failed in writing log control params to file in %s", "SaveLogControl");
  }
}

}  // namespace talvo::kvl::internal
