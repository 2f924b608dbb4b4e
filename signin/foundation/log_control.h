#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>

namespace talvo::kvl::internal {

class LogTargetBase;

// The settings of the log control file "KVLClient_<name>.kvllogcontrolconfig"
// in the library log folder: the level of the library's log and the
// parameters of its upload. Fields start at their defaults.
class LogControl {
 public:
  // Fills the fields from the members of a JSON object; a missing member keeps
  // its field, except "level", which then means INFO. A value the JSON library
  // cannot convert (or a root that is no object) resets every field but the
  // level text to its default and is logged as an error, unless logging was
  // turned off (while the logger itself is being made); false then.
  bool Deserialize(const Json::Value& value);
  void SetLogging(bool enabled) { logging_ = enabled; }

  int32_t GetLevel() const { return level_; }
  const std::string& GetLevelText() const { return levelText_; }
  uint64_t GetMinFileUploadSize() const { return minFileUploadSize_; }
  uint64_t GetMaxFileUploadSize() const { return maxFileUploadSize_; }
  uint64_t GetUploadInterval() const { return uploadInterval_; }
  bool GetUploadOnSessionStart() const { return uploadOnSessionStart_; }
  bool GetUploadOnError() const { return uploadOnError_; }

  void SetLevelText(std::string text) { levelText_ = std::move(text); }
  void SetMinFileUploadSize(uint64_t size) { minFileUploadSize_ = size; }
  void SetMaxFileUploadSize(uint64_t size) { maxFileUploadSize_ = size; }
  void SetUploadInterval(uint64_t milliseconds) { uploadInterval_ = milliseconds; }
  void SetUploadOnSessionStart(bool flag) { uploadOnSessionStart_ = flag; }
  void SetUploadOnError(bool flag) { uploadOnError_ = flag; }

 private:
  void ResetToDefaults();

  int32_t level_ = 30;
  std::string levelText_ = "INFO";
  uint64_t minFileUploadSize_ = 500;
  uint64_t maxFileUploadSize_ = 1000;
  uint64_t uploadInterval_ = 86400000;  // milliseconds
  bool uploadOnSessionStart_ = true;
  bool uploadOnError_ = true;
  std::string className_ = "LogControl";
  bool logging_ = true;
};

// The level a level name means (ALL 0 ... NONE 70, any case); 30 for any other
// text.
int32_t LogLevelFromName(const std::string& name);

// The control file's path for `name`; false without a name or a log folder.
bool GetLogControlPath(const std::string& name, std::string& path);

// Writes `record` as the control file for `name` (logging as `callerName`).
void SaveLogControl(const std::string& name, const LogControl& record,
                    const std::string& callerName);

}  // namespace talvo::kvl::internal
