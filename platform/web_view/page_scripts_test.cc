/*
 * Runs the generated scripts in a bare JavaScriptCore context, without a web view. The fixture
 * defines a small window whose message handler appends to `posts`; tests evaluate the sources
 * there, then read `posts` back through script or hand its entries to ParseBridgeMessage.
 */
#include "platform/web_view/page_scripts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::web {
namespace {

// A script context with a window whose message handler keeps every post.
class PageScriptsTest : public ::testing::Test {
 protected:
  PageScriptsTest() : context_(jsc_context_new()) {
    Run("var window = globalThis; var posts = [];"
        "window.webkit = {messageHandlers: {bridge: {postMessage(m) { posts.push(m); }}}};");
  }
  ~PageScriptsTest() override { g_object_unref(context_); }

  // Evaluates `script` and fails the test if it throws. The exception is cleared so that it is not
  // reported again by the next call. The fixture owns the returned value, so callers must not
  // release it.
  JSCValue* Run(const std::string& script) {
    JSCValue* value = jsc_context_evaluate(context_, script.c_str(), -1);
    JSCException* exception = jsc_context_get_exception(context_);
    EXPECT_EQ(exception, nullptr) << (exception ? jsc_exception_get_message(exception) : "");
    jsc_context_clear_exception(context_);
    values_.push_back(value);
    return value;
  }
  std::string Text(const std::string& script) {
    gchar* text = jsc_value_to_string(Run(script));
    std::string result = text;
    g_free(text);
    return result;
  }
  // Runs before the destructor, so the values are released ahead of the context they came from.
  void TearDown() override {
    for (JSCValue* value : values_)
      g_object_unref(value);
  }

  JSCContext* context_;
  std::vector<JSCValue*> values_;
};

TEST_F(PageScriptsTest, StringLiteralsKeepEveryText) {
  const std::string texts[] = {
      "plain",
      "quote \" and backslash \\ and 'single'",
      "line\nbreak\r\ttab",
      "\u2028\u2029 é 漢字 🙂",
      std::string("nul\0inside", 10),
      "</script><!--",
  };
  for (const std::string& text : texts) {
    Run("var t = " + ScriptStringLiteral(text) + ";");
    JSCValue* value = Run("t");
    gsize size = 0;
    // Read as bytes with a size, since one of the texts has a NUL inside and a C string would end
    // there.
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    EXPECT_EQ(std::string(data, size), text);
    g_bytes_unref(bytes);
  }
}

// Four calls are made, one inside Text and three in the next Run, so four posts are expected;
// taking typeof of a method only reads it and posts nothing.
TEST_F(PageScriptsTest, ScriptObjectPostsEveryMethodCallWithTheNonce) {
  Run(ScriptObjectSource("JSObject", "bridge", "n0nce"));
  EXPECT_EQ(Text("typeof window.JSObject.messageFromHtml"), "function");
  EXPECT_EQ(Text("String(window.JSObject.messageFromHtml('documentReady', ''))"), "undefined");
  Run("JSObject.logWarn('x'); JSObject.unknownMethod(1); JSObject.messageFromHtml('a', 5, 'c');");
  // Not thenable, so awaiting it does not call into native code.
  EXPECT_EQ(Text("typeof JSObject.then"), "undefined");
  EXPECT_EQ(Text("posts.length"), "4");

  struct Expected {
    std::string method;
    std::vector<std::string> arguments;
  } expected[] = {
      {"messageFromHtml", {"documentReady", ""}},
      {"logWarn", {"x"}},
      {"unknownMethod", {}},
      {"messageFromHtml", {"a"}},
  };
  // The last post was made with 'a', 5, 'c' and the third with 1 alone, so their lists end before
  // the number.
  for (int i = 0; i < 4; ++i) {
    std::string method;
    std::vector<std::string> arguments;
    ASSERT_TRUE(
        ParseBridgeMessage(Run("posts[" + std::to_string(i) + "]"), "n0nce", method, arguments));
    EXPECT_EQ(method, expected[i].method);
    EXPECT_EQ(arguments, expected[i].arguments);
  }
}

// Each post breaks one condition: a wrong or missing nonce, a method that is a number or absent,
// or a message that is no object.
TEST_F(PageScriptsTest, PostsWithoutTheRightNonceOrShapeAreRefused) {
  const char* posts[] = {
      "({nonce: 'other', method: 'messageFromHtml', args: ['a', 'b']})",
      "({method: 'messageFromHtml', args: ['a', 'b']})",
      "({nonce: 'n0nce', method: 7, args: []})",
      "({nonce: 'n0nce'})",
      "'n0nce'",
      "null",
  };
  for (const char* post : posts) {
    std::string method;
    std::vector<std::string> arguments;
    EXPECT_FALSE(ParseBridgeMessage(Run(std::string("(") + post + ")"), "n0nce", method, arguments))
        << post;
  }
  std::string method;
  // With a valid nonce and method, an `args` that is no array still counts as a call, and what the
  // list held before must be gone.
  std::vector<std::string> arguments{"stale"};
  EXPECT_TRUE(ParseBridgeMessage(Run("({nonce: 'n0nce', method: 'logInfo', args: 'x'})"), "n0nce",
                                 method, arguments));
  EXPECT_TRUE(arguments.empty());
}

// Listeners are only recorded, so the test decides when the load happens.
TEST_F(PageScriptsTest, SubFrameReportPostsOnlyFromSubFrames) {
  Run("var listeners = [];"
      "window.addEventListener = (type, f) => listeners.push([type, f]);"
      "window.location = {href: 'https://example.test/frame.html'};"
      "window.webkit.messageHandlers.frames = {postMessage(m) { posts.push(m); }};");
  // A window that is its own top is the main frame and must not even register a listener.
  Run("window.top = window;" + SubFrameLoadReportSource("frames"));
  EXPECT_EQ(Text("listeners.length"), "0");
  // Any other object as top makes this window a sub-frame.
  Run("window.top = {};" + SubFrameLoadReportSource("frames"));
  Run("listeners[0][1]()");
  EXPECT_EQ(Text("listeners[0][0] + ' ' + posts.join()"), "load https://example.test/frame.html");
}

}  // namespace
}  // namespace platform::web
