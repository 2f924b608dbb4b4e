/*
 * Turns printf-style logging calls into a single dispatch on the shared LogTargetRegistry, adding
 * a target name and four context strings to each message. The variadic methods package their
 * arguments as a va_list and hand it to logV, or to tagged when a LogTag is given. Both copy the
 * changeable context under contextLock_ and then dispatch without holding it. The setters replace
 * the last two context strings under the same lock, so a change affects later messages.
 */
#include "nelvoutils/logger.h"

#include "nelvoutils/log_levels.h"
#include "nelvoutils/log_target_registry.h"

namespace nelvo {
namespace {

// Constructing a std::string from a null pointer is undefined, so null becomes an empty string.
std::string OrEmpty(const char* text) {
  return text ? text : "";
}

}  // namespace

Logger::Logger(const char* targetName) : Logger(targetName, nullptr, nullptr, nullptr, nullptr) {}

Logger::Logger(const char* targetName, const char* context0, const char* context1,
               const char* context2, const char* context3)
    : registry_(&LogTargetRegistry::instance()),
      context0_(OrEmpty(context0)),
      context1_(OrEmpty(context1)),
      context2_(OrEmpty(context2)),
      context3_(OrEmpty(context3)),
      targetName_(OrEmpty(targetName)) {}

// This is a macro because va_start must run inside the variadic function itself. It expects a last
// named parameter called format, and its return leaves the calling method, so a null format drops
// the message.
#define NELVO_FORWARD(level, component)       \
  do {                                        \
    if (format == nullptr)                    \
      return;                                 \
    va_list args;                             \
    va_start(args, format);                   \
    logV(level, component, "", format, args); \
    va_end(args);                             \
  } while (0)

void Logger::trace(const char* format, ...) {
  NELVO_FORWARD(kLogTrace, "");
}
void Logger::debug(const char* format, ...) {
  NELVO_FORWARD(kLogDebug, "");
}
void Logger::info(const char* format, ...) {
  NELVO_FORWARD(kLogInfo, "");
}
void Logger::warn(const char* component, const char* format, ...) {
  NELVO_FORWARD(kLogWarn, component ? component : "");
}
void Logger::error(const char* component, const char* format, ...) {
  NELVO_FORWARD(kLogError, component ? component : "");
}
void Logger::fatal(const char* component, const char* format, ...) {
  NELVO_FORWARD(kLogFatal, component ? component : "");
}
#undef NELVO_FORWARD

void Logger::log(int level, const char* component, const char* subComponent, const char* format,
                 ...) {
  if (format == nullptr)
    return;
  va_list args;
  va_start(args, format);
  logV(level, component ? component : "", subComponent ? subComponent : "", format, args);
  va_end(args);
}

void Logger::logV(int level, const char* component, const char* subComponent, const char* format,
                  va_list args) {
  if (format == nullptr)
    return;
  // Local copies keep the c_str() pointers valid during dispatch even if another thread calls a
  // setter meanwhile. The lock is released first, so a slow dispatch does not hold up the setters.
  std::string context2, context3;
  {
    std::lock_guard lock(contextLock_);
    context2 = context2_;
    context3 = context3_;
  }
  registry_->dispatch(targetName_.c_str(), level, context0_.c_str(), context1_.c_str(),
                      context2.c_str(), context3.c_str(), component ? component : "",
                      subComponent ? subComponent : "", format, args);
}

// Sends tag.text in the slot where logV sends context3_, leaving the stored value untouched. With
// context3_ "b" and a tag text "t", this message carries "t" and the next untagged one carries "b"
// again. Component is passed on as is, so callers must supply a non-null one.
void Logger::tagged(int level, LogTag tag, const char* component, const char* format,
                    va_list args) {
  std::string context2;
  {
    std::lock_guard lock(contextLock_);
    context2 = context2_;
  }
  registry_->dispatch(targetName_.c_str(), level, context0_.c_str(), context1_.c_str(),
                      context2.c_str(), tag.text, component, "", format, args);
}

#define NELVO_TAGGED(level, component)            \
  do {                                            \
    if (tag.text == nullptr || format == nullptr) \
      return;                                     \
    va_list args;                                 \
    va_start(args, format);                       \
    tagged(level, tag, component, format, args);  \
    va_end(args);                                 \
  } while (0)

void Logger::trace(LogTag tag, const char* format, ...) {
  NELVO_TAGGED(kLogTrace, "");
}
void Logger::debug(LogTag tag, const char* format, ...) {
  NELVO_TAGGED(kLogDebug, "");
}
void Logger::info(LogTag tag, const char* format, ...) {
  NELVO_TAGGED(kLogInfo, "");
}
void Logger::warn(LogTag tag, const char* component, const char* format, ...) {
  // Unlike the untagged warn, which substitutes an empty string, a null component here drops the
  // message.
  if (component == nullptr)
    return;
  NELVO_TAGGED(kLogWarn, component);
}
void Logger::error(LogTag tag, const char* component, const char* format, ...) {
  if (component == nullptr)
    return;
  NELVO_TAGGED(kLogError, component);
}
void Logger::fatal(LogTag tag, const char* component, const char* format, ...) {
  if (component == nullptr)
    return;
  NELVO_TAGGED(kLogFatal, component);
}
#undef NELVO_TAGGED

// Null is rejected with false and keeps the previous text; an empty string is accepted and clears
// it.
bool Logger::setContext(const char* text) {
  if (text == nullptr)
    return false;
  std::lock_guard lock(contextLock_);
  context2_ = text;
  return true;
}

// Sets the text used by untagged messages only, since a tag takes its place in tagged ones.
bool Logger::setSubContext(const char* text) {
  if (text == nullptr)
    return false;
  std::lock_guard lock(contextLock_);
  context3_ = text;
  return true;
}

}  // namespace nelvo
