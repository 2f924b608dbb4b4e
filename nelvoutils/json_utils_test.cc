#include "nelvoutils/json_utils.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

Json::Value Parse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << errors;
  return value;
}

TEST(JsonUtilsTest, WritesTheCompactOneLineForm) {
  struct Case {
    Json::Value value;
    std::string text;
  };
  Json::Value members(Json::objectValue);
  members["zeta"] = true;
  members["alpha"] = "a";
  members["mid"] = Json::Value();
  members["list"] = Json::Value(Json::arrayValue);
  members["list"].append(1);
  members["list"].append("x");
  members["list"].append(Json::Value(Json::objectValue));
  Json::Value commented("c");
  commented.setComment(std::string("// not written"), Json::commentBefore);
  const std::vector<Case> cases = {
      // Members in key order, no blanks, nested containers, null written out.
      {members, R"({"alpha":"a","list":[1,"x",{}],"mid":null,"zeta":true})"},
      {Json::Value(Json::objectValue), "{}"},
      {Json::Value(Json::arrayValue), "[]"},
      // Everything beyond ASCII escaped, a pair above the basic plane, and
      // the characters JSON must escape.
      {Json::Value("\xC3\xA9\xF0\x9F\x98\x80\t\"\\\x01"), R"("\u00e9\ud83d\ude00\t\"\\\u0001")"},
      // Numbers as the fast writer gives them: 17 significant digits.
      {Json::Value(0.1), "0.10000000000000001"},
      {Json::Value(-5), "-5"},
      {Json::Value(Json::UInt64(18446744073709551615ull)), "18446744073709551615"},
      {commented, R"("c")"},
  };
  for (const Case& c : cases) {
    const std::string written = JsonUtils::WriteCompact(c.value);
    EXPECT_EQ(written, c.text + "\n");
    EXPECT_EQ(Parse(written), c.value) << written;  // and it reads back as it was
  }
}

}  // namespace
