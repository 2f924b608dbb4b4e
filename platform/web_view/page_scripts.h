#pragma once

#include <jsc/jsc.h>

#include <string>
#include <vector>

// The scripts the web views put into their pages, and the reading of what the
// page posts back.
namespace platform::web {

// Defines the script object `objectName` on the top frame's window. Every
// method called on it posts the method's name and arguments, with the view's
// `nonce`, to the script message handler `handler`; the object answers every
// call with undefined.
std::string ScriptObjectSource(const std::string& objectName, const std::string& handler,
                               const std::string& nonce);

// Posts a sub-frame's address to `handler` when the frame has loaded; the main
// frame posts nothing (its load is reported by the view itself).
std::string SubFrameLoadReportSource(const std::string& handler);

// Function bodies run with typed arguments: the page function `name` called
// with `message` and `data` when the page has one; and `script` evaluated in
// the window of the first child frame.
extern const char kCallPageFunctionBody[];
extern const char kEvaluateInFirstChildFrameBody[];

// Reads one post of the script object: false unless it carries `nonce` and a
// method name. `arguments` are the call's arguments up to the first that is
// not a string.
bool ParseBridgeMessage(JSCValue* message, const std::string& nonce, std::string& method,
                        std::vector<std::string>& arguments);

// `text` as a JavaScript string literal, in double quotes.
std::string ScriptStringLiteral(const std::string& text);

}  // namespace platform::web
