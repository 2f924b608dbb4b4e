#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>

#define KVL_PRINTF(format_index, first_arg) __attribute__((format(printf, format_index, first_arg)))

namespace talvo::kvl::internal {

class LoggingCore;

// Levels are plain numbers; the targets compare them, the logger never does.
inline constexpr int32_t kLogLevelTrace = 10;
inline constexpr int32_t kLogLevelDebug = 20;
inline constexpr int32_t kLogLevelInfo = 30;
inline constexpr int32_t kLogLevelWarn = 40;
inline constexpr int32_t kLogLevelError = 50;
inline constexpr int32_t kLogLevelFatal = 60;

class AbstractLogger {
 public:
  virtual ~AbstractLogger() = default;

  // A null format writes nothing; a null errorId or detail is the empty text.
  virtual void Trace(const char* format, ...) KVL_PRINTF(2, 3) = 0;
  virtual void Debug(const char* format, ...) KVL_PRINTF(2, 3) = 0;
  virtual void Info(const char* format, ...) KVL_PRINTF(2, 3) = 0;
  virtual void Warn(const char* errorId, const char* format, ...) KVL_PRINTF(3, 4) = 0;
  virtual void Error(const char* errorId, const char* format, ...) KVL_PRINTF(3, 4) = 0;
  virtual void Fatal(const char* errorId, const char* format, ...) KVL_PRINTF(3, 4) = 0;
  virtual void Log(int32_t level, const char* errorId, const char* detail, const char* format, ...)
      KVL_PRINTF(5, 6) = 0;
  virtual void WriteHeader(const char* codecId, const char* deviceId, const char* osUserId,
                           const char* extra) = 0;
  virtual void VWrite(int32_t level, const char* errorId, const char* detail, const char* format,
                      va_list args) KVL_PRINTF(5, 0) = 0;
};

// The library's one shared logger (made by the library context): it adds the
// session id and its component names to every record and hands it to the
// targets registered in LoggingCore under its name. Its fields and its use are
// serialised by LogMutex, which every caller holds from GetLogger to the end
// of its write.
class Logger : public AbstractLogger {
 public:
  explicit Logger(const char* name);
  // Removes, closes and destroys every target of the core.
  ~Logger() override;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Trace(const char* format, ...) override KVL_PRINTF(2, 3);
  void Debug(const char* format, ...) override KVL_PRINTF(2, 3);
  void Info(const char* format, ...) override KVL_PRINTF(2, 3);
  void Warn(const char* errorId, const char* format, ...) override KVL_PRINTF(3, 4);
  void Error(const char* errorId, const char* format, ...) override KVL_PRINTF(3, 4);
  void Fatal(const char* errorId, const char* format, ...) override KVL_PRINTF(3, 4);
  void Log(int32_t level, const char* errorId, const char* detail, const char* format, ...) override
      KVL_PRINTF(5, 6);
  void WriteHeader(const char* codecId, const char* deviceId, const char* osUserId,
                   const char* extra) override;
  void VWrite(int32_t level, const char* errorId, const char* detail, const char* format,
              va_list args) override KVL_PRINTF(5, 0);

  // Each copies the text and returns true; a null pointer changes nothing and
  // returns false.
  bool SetSessionId(const char* text);
  bool SetContext(const char* text);
  bool SetComponent(const char* text);
  bool SetSubComponent(const char* text);

  const std::string& GetSubComponent() const { return subComponent_; }

 private:
  std::shared_ptr<LoggingCore> core_;
  std::string sessionId_;
  std::string context_;
  std::string component_;
  std::string subComponent_;
  std::string name_;
};

}  // namespace talvo::kvl::internal
