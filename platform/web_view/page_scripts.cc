/*
 * Produces the JavaScript that is put into pages and reads the messages it posts back.
 * ScriptObjectSource and SubFrameLoadReportSource splice names into their source through
 * ScriptStringLiteral, so any text stays inside its quotes. Calls on the script object arrive as
 * {nonce, method, args}, the shape that ParseBridgeMessage takes apart; the sub-frame report is a
 * plain string and does not pass through it.
 */
#include "platform/web_view/page_scripts.h"

#include <cstdio>

namespace platform::web {

namespace {

// The property of `object` named `name` as a text, when it is one.
bool TextProperty(JSCValue* object, const char* name, std::string& text) {
  // The getter hands over a reference, which is released below whether or not the value is a text.
  JSCValue* value = jsc_value_object_get_property(object, name);
  bool isText = value && jsc_value_is_string(value);
  if (isText) {
    gchar* chars = jsc_value_to_string(value);
    text = chars ? chars : "";
    g_free(chars);
  }
  if (value)
    g_object_unref(value);
  return isText;
}

}  // namespace

const char kCallPageFunctionBody[] =
    "const f = window[name];\n"
    "if (typeof f === 'function') f.call(window, message, data);\n";

const char kEvaluateInFirstChildFrameBody[] =
    "const child = window.frames[0];\n"
    "return child ? child.eval(script) : undefined;\n";

std::string ScriptStringLiteral(const std::string& text) {
  std::string literal = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because where char is signed the bytes of multi-byte UTF-8 characters would be
    // negative and pass the test for control characters below.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      literal += '\\';
      literal += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      // The escape takes six characters and a terminator, so it fits.
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      literal += escape;
    } else if (c == 0xe2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) & 0xfe) == 0xa8) {
      // U+2028 and U+2029 end a line in older script grammars.
      literal += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      // Both separators are three bytes in UTF-8, e2 80 a8 and e2 80 a9; the mask 0xfe lets one
      // comparison match either last byte. Two bytes are skipped here and the loop steps over the
      // other.
      i += 2;
    } else {
      literal += static_cast<char>(c);
    }
  }
  return literal + "\"";
}

// The proxy keeps no list of methods: reading any string name but 'then' yields a function that
// posts that name, so unknown methods reach the native side as well. Without the exception for
// 'then', awaiting the object would call it as a promise. Errors from posting, such as an argument
// that cannot be cloned, are swallowed, so the page's call still returns undefined.
std::string ScriptObjectSource(const std::string& objectName, const std::string& handler,
                               const std::string& nonce) {
  // The handler is taken at document start, before the page's own scripts run,
  // so they cannot put anything in its place.
  return "(() => {\n"
         "  'use strict';\n"
         "  const handler = window.webkit.messageHandlers[" +
         ScriptStringLiteral(handler) +
         "];\n"
         "  const post = handler.postMessage.bind(handler);\n"
         "  const nonce = " +
         ScriptStringLiteral(nonce) +
         ";\n"
         "  const object = new Proxy(Object.create(null), {\n"
         "    get(target, name) {\n"
         "      if (typeof name !== 'string' || name === 'then') return undefined;\n"
         "      return function () {\n"
         "        try {\n"
         "          post({nonce: nonce, method: name, args: "
         "Array.prototype.slice.call(arguments)});\n"
         "        } catch (e) {}\n"
         "        return undefined;\n"
         "      };\n"
         "    },\n"
         "  });\n"
         "  Object.defineProperty(window, " +
         ScriptStringLiteral(objectName) +
         ", {value: object, configurable: true});\n"
         "})();\n";
}

std::string SubFrameLoadReportSource(const std::string& handler) {
  return "if (window !== window.top) {\n"
         "  window.addEventListener('load', () => {\n"
         "    try {\n"
         "      window.webkit.messageHandlers[" +
         ScriptStringLiteral(handler) +
         "].postMessage(String(window.location.href));\n"
         "    } catch (e) {}\n"
         "  });\n"
         "}\n";
}

// The nonce is compared before `method` is written, and `arguments` is cleared only once both are
// accepted, so a refused post leaves the caller's list as it was.
bool ParseBridgeMessage(JSCValue* message, const std::string& nonce, std::string& method,
                        std::vector<std::string>& arguments) {
  if (!message || !jsc_value_is_object(message))
    return false;
  std::string carried;
  if (!TextProperty(message, "nonce", carried) || carried != nonce ||
      !TextProperty(message, "method", method))
    return false;
  arguments.clear();
  JSCValue* list = jsc_value_object_get_property(message, "args");
  if (list && jsc_value_is_array(list)) {
    JSCValue* length = jsc_value_object_get_property(list, "length");
    int32_t count = length ? jsc_value_to_int32(length) : 0;
    if (length)
      g_object_unref(length);
    // Stopping at the first non-text keeps positions right: ['a', 5, 'c'] gives only "a", never
    // "c" as a second argument.
    for (int32_t i = 0; i < count; ++i) {
      JSCValue* item = jsc_value_object_get_property_at_index(list, static_cast<guint>(i));
      bool isText = item && jsc_value_is_string(item);
      if (isText) {
        gchar* chars = jsc_value_to_string(item);
        arguments.emplace_back(chars ? chars : "");
        g_free(chars);
      }
      if (item)
        g_object_unref(item);
      if (!isText)
        break;
    }
  }
  if (list)
    g_object_unref(list);
  return true;
}

}  // namespace platform::web
