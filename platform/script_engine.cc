#include "platform/script_engine.h"

#include <JavaScriptCore/JavaScript.h>

#include <memory>
#include <string>
#include <vector>

namespace platform {
namespace {

using Kind = ScriptOutcome::Kind;

// Owns one engine string.
class EngineString {
 public:
  explicit EngineString(const std::string& text)
      : ref_(JSStringCreateWithUTF8CString(text.c_str())) {}
  ~EngineString() {
    if (ref_ != nullptr)
      JSStringRelease(ref_);
  }
  EngineString(const EngineString&) = delete;
  EngineString& operator=(const EngineString&) = delete;
  EngineString(EngineString&& other) noexcept : ref_(other.ref_) { other.ref_ = nullptr; }

  JSStringRef get() const { return ref_; }

 private:
  JSStringRef ref_;
};

struct ContextRelease {
  void operator()(OpaqueJSContext* context) const { JSGlobalContextRelease(context); }
};
using ContextHolder = std::unique_ptr<OpaqueJSContext, ContextRelease>;

// The engine's text of a value, copied out as UTF-8 through a buffer of the
// engine's maximum size for it.
std::string ValueText(JSContextRef context, JSValueRef value) {
  if (value == nullptr)
    return {};
  JSStringRef text = JSValueToStringCopy(context, value, nullptr);
  if (text == nullptr)
    return {};
  std::vector<char> buffer(JSStringGetMaximumUTF8CStringSize(text));
  size_t written = buffer.empty() ? 0 : JSStringGetUTF8CString(text, buffer.data(), buffer.size());
  JSStringRelease(text);
  return written > 0 ? std::string(buffer.data(), written - 1) : std::string();
}

ScriptOutcome Failure(Kind kind, JSContextRef context, JSValueRef exception) {
  ScriptOutcome outcome;
  outcome.kind = kind;
  outcome.hasException = exception != nullptr;
  outcome.text = ValueText(context, exception);
  return outcome;
}

// Calls the function through a wrapper that turns a throw into the value false:
//   function <wrapper>(tvdArg0, ...) { try { return f(tvdArg0, ...); } catch (e) { return false;} }
ScriptOutcome CallThroughWrapper(JSContextRef context, const ScriptCall& call) {
  std::vector<EngineString> names;
  std::vector<JSStringRef> nameRefs;
  std::vector<JSValueRef> values;
  std::string joined;
  for (size_t i = 0; i < call.arguments.size(); ++i) {
    std::string name = "tvdArg" + std::to_string(i);
    joined += (i == 0 ? "" : ",") + name;
    names.emplace_back(name);
    nameRefs.push_back(names.back().get());
    EngineString argument(call.arguments[i]);
    values.push_back(JSValueMakeString(context, argument.get()));
  }
  EngineString body("try { return " + call.functionName + "(" + joined +
                    "); } catch (e) { return false;}");
  EngineString wrapperName(call.wrapperName);

  JSValueRef exception = nullptr;
  JSObjectRef wrapper =
      JSObjectMakeFunction(context, wrapperName.get(), static_cast<unsigned>(nameRefs.size()),
                           nameRefs.data(), body.get(), nullptr, 1, &exception);
  if (wrapper == nullptr || exception != nullptr)
    return Failure(Kind::kWrapperNotMade, context, exception);

  JSValueRef returned =
      JSObjectCallAsFunction(context, wrapper, nullptr, values.size(), values.data(), &exception);
  if (exception != nullptr)
    return Failure(Kind::kWrapperCallThrew, context, exception);
  if (returned == nullptr)
    return Failure(Kind::kNoValue, context, nullptr);
  if (!JSValueIsString(context, returned))
    return Failure(Kind::kNotAString, context, nullptr);
  ScriptOutcome outcome;
  outcome.kind = Kind::kReturnedString;
  outcome.text = ValueText(context, returned);
  return outcome;
}

}  // namespace

ScriptOutcome RunScriptCall(const ScriptCall& call, const std::function<void()>& beforeCall) {
  ContextHolder context(JSGlobalContextCreate(nullptr));
  if (!context)
    return Failure(Kind::kContextNotCreated, nullptr, nullptr);
  EngineString script(call.script);

  JSValueRef exception = nullptr;
  if (!JSCheckScriptSyntax(context.get(), script.get(), nullptr, 1, &exception))
    return Failure(Kind::kSyntaxError, context.get(), exception);

  exception = nullptr;
  JSEvaluateScript(context.get(), script.get(), nullptr, nullptr, 1, &exception);
  if (exception != nullptr)
    return Failure(Kind::kEvaluationThrew, context.get(), exception);

  if (beforeCall)
    beforeCall();
  return CallThroughWrapper(context.get(), call);
}

}  // namespace platform
