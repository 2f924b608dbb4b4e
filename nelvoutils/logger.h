#pragma once

#include <cstdarg>
#include <mutex>
#include <string>

#define NELVO_PRINTF(format_index, first_arg) \
  __attribute__((format(printf, format_index, first_arg)))

namespace nelvo {

class LogTargetRegistry;

// Stands in for the logger's fourth context string for one message. It has a
// type of its own so that `trace(tag, format, ...)` can never be mistaken for
// `trace(format, ...)` with a text argument.
struct LogTag {
  const char* text;
};

class AbstractLogger {
 public:
  virtual ~AbstractLogger() = default;

  virtual void trace(const char* format, ...) NELVO_PRINTF(2, 3) = 0;
  virtual void debug(const char* format, ...) NELVO_PRINTF(2, 3) = 0;
  virtual void info(const char* format, ...) NELVO_PRINTF(2, 3) = 0;
  virtual void warn(const char* component, const char* format, ...) NELVO_PRINTF(3, 4) = 0;
  virtual void error(const char* component, const char* format, ...) NELVO_PRINTF(3, 4) = 0;
  virtual void fatal(const char* component, const char* format, ...) NELVO_PRINTF(3, 4) = 0;
  virtual void log(int level, const char* component, const char* subComponent, const char* format,
                   ...) NELVO_PRINTF(5, 6) = 0;
  virtual void logV(int level, const char* component, const char* subComponent, const char* format,
                    va_list args) NELVO_PRINTF(5, 0) = 0;
  virtual void trace(LogTag tag, const char* format, ...) NELVO_PRINTF(3, 4) = 0;
  virtual void debug(LogTag tag, const char* format, ...) NELVO_PRINTF(3, 4) = 0;
  virtual void info(LogTag tag, const char* format, ...) NELVO_PRINTF(3, 4) = 0;
  virtual void warn(LogTag tag, const char* component, const char* format, ...)
      NELVO_PRINTF(4, 5) = 0;
  virtual void error(LogTag tag, const char* component, const char* format, ...)
      NELVO_PRINTF(4, 5) = 0;
  virtual void fatal(LogTag tag, const char* component, const char* format, ...)
      NELVO_PRINTF(4, 5) = 0;
};

// Hands each message to the log targets registered under its target name,
// together with its four context strings.
class Logger : public AbstractLogger {
 public:
  explicit Logger(const char* targetName);
  Logger(const char* targetName, const char* context0, const char* context1, const char* context2,
         const char* context3);

  void trace(const char* format, ...) override NELVO_PRINTF(2, 3);
  void debug(const char* format, ...) override NELVO_PRINTF(2, 3);
  void info(const char* format, ...) override NELVO_PRINTF(2, 3);
  void warn(const char* component, const char* format, ...) override NELVO_PRINTF(3, 4);
  void error(const char* component, const char* format, ...) override NELVO_PRINTF(3, 4);
  void fatal(const char* component, const char* format, ...) override NELVO_PRINTF(3, 4);
  void log(int level, const char* component, const char* subComponent, const char* format,
           ...) override NELVO_PRINTF(5, 6);
  void logV(int level, const char* component, const char* subComponent, const char* format,
            va_list args) override NELVO_PRINTF(5, 0);
  void trace(LogTag tag, const char* format, ...) override NELVO_PRINTF(3, 4);
  void debug(LogTag tag, const char* format, ...) override NELVO_PRINTF(3, 4);
  void info(LogTag tag, const char* format, ...) override NELVO_PRINTF(3, 4);
  void warn(LogTag tag, const char* component, const char* format, ...) override NELVO_PRINTF(4, 5);
  void error(LogTag tag, const char* component, const char* format, ...) override
      NELVO_PRINTF(4, 5);
  void fatal(LogTag tag, const char* component, const char* format, ...) override
      NELVO_PRINTF(4, 5);

  // Set context2 and context3; a null text is ignored. Callers that change them
  // while other threads log through this logger serialise that themselves.
  bool setContext(const char* text);
  bool setSubContext(const char* text);

  const std::string& targetName() const { return targetName_; }

 private:
  void tagged(int level, LogTag tag, const char* component, const char* format, va_list args);

  LogTargetRegistry* registry_;
  std::string context0_;
  std::string context1_;
  // The run's phase can change the context while other threads log.
  mutable std::mutex contextLock_;
  std::string context2_;
  std::string context3_;
  std::string targetName_;
};

}  // namespace nelvo
