/*
 * Gathers the printf-style calls of all levels into VWrite, which adds the stored session, context
 * and component texts and passes the record to LoggingCore under the logger's name. Headers take a
 * separate way, through DispatchHeader, and carry just the session id of those texts. The setters
 * change what later records carry, so they have to run before the write they are meant for.
 */
#include "signin/foundation/signin_logger.h"

#include "signin/foundation/logging_core.h"

namespace talvo::kvl::internal {
namespace {

const char* OrEmpty(const char* text) {
  return text != nullptr ? text : "";
}

bool CopyText(const char* text, std::string& field) {
  if (text == nullptr)
    return false;
  field = text;
  return true;
}

}  // namespace

Logger::Logger(const char* name) : core_(LoggingCore::GetInstance()) {
  if (name != nullptr)
    name_ = name;
}

Logger::~Logger() {
  core_->RemoveAllTargets();
}

// A macro and not a function, because va_start must run in the variadic function itself and name
// its last fixed parameter, `format`. The null test returns before va_start, so no va_end is owed.
#define KVL_FORWARD(level, errorId, detail)       \
  do {                                            \
    if (format == nullptr)                        \
      return;                                     \
    va_list args;                                 \
    va_start(args, format);                       \
    VWrite(level, errorId, detail, format, args); \
    va_end(args);                                 \
  } while (false)

void Logger::Trace(const char* format, ...) {
  KVL_FORWARD(kLogLevelTrace, "", "");
}
void Logger::Debug(const char* format, ...) {
  KVL_FORWARD(kLogLevelDebug, "", "");
}
void Logger::Info(const char* format, ...) {
  KVL_FORWARD(kLogLevelInfo, "", "");
}
void Logger::Warn(const char* errorId, const char* format, ...) {
  KVL_FORWARD(kLogLevelWarn, OrEmpty(errorId), "");
}
void Logger::Error(const char* errorId, const char* format, ...) {
  KVL_FORWARD(kLogLevelError, OrEmpty(errorId), "");
}
void Logger::Fatal(const char* errorId, const char* format, ...) {
  KVL_FORWARD(kLogLevelFatal, OrEmpty(errorId), "");
}
void Logger::Log(int32_t level, const char* errorId, const char* detail, const char* format, ...) {
  KVL_FORWARD(level, OrEmpty(errorId), OrEmpty(detail));
}

#undef KVL_FORWARD

void Logger::WriteHeader(const char* codecId, const char* deviceId, const char* osUserId,
                         const char* extra) {
  core_->DispatchHeader(name_.c_str(), sessionId_.c_str(), OrEmpty(codecId), OrEmpty(deviceId),
                        OrEmpty(osUserId), OrEmpty(extra));
}

// The last argument, 0, is the record's time, which targets take as now. A direct call gets no
// null test of `format` here, and the caller keeps the duty of calling va_end.
void Logger::VWrite(int32_t level, const char* errorId, const char* detail, const char* format,
                    va_list args) {
  core_->Dispatch(name_.c_str(), level, sessionId_.c_str(), context_.c_str(), component_.c_str(),
                  subComponent_.c_str(), OrEmpty(errorId), OrEmpty(detail), format, args, 0);
}

bool Logger::SetSessionId(const char* text) {
  return CopyText(text, sessionId_);
}
bool Logger::SetContext(const char* text) {
  return CopyText(text, context_);
}
bool Logger::SetComponent(const char* text) {
  return CopyText(text, component_);
}
bool Logger::SetSubComponent(const char* text) {
  return CopyText(text, subComponent_);
}

}  // namespace talvo::kvl::internal
