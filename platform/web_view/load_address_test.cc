/*
 * Checks the address comparison against a table of pairs with expected answers: pairs whose
 * escapes differ only in the case of their digits must match, and pairs that differ in any other
 * way must not.
 */
#include "platform/web_view/load_address.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::web {
namespace {

TEST(LoadAddressTest, TheEnginesSpellingOfAnAddressIsThatAddress) {
  const struct {
    std::string asked, reported;
    bool same;
  } cases[] = {
      {"https://id.example/a?r=https%3a%2f%2fb.example%2f&s=%7B",
       "https://id.example/a?r=https%3A%2F%2Fb.example%2F&s=%7B", true},
      {"https://id.example/a?x=%e2%82%ac", "https://id.example/a?x=%E2%82%AC", true},
      {"https://id.example/a", "https://id.example/a", true},
      // Another address, a decoded escape, letters outside escapes, and text
      // that only looks like an escape.
      {"https://id.example/a?r=1", "https://id.example/a?r=2", false},
      {"https://id.example/a?r=%3a", "https://id.example/a?r=:", false},
      {"https://id.example/a?r=ab", "https://id.example/a?r=AB", false},
      {"https://id.example/a?r=%zz", "https://id.example/a?r=%ZZ", false},
      {"https://id.example/a?r=%", "https://id.example/a?r=%", true},
      {"", "", true},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the streamed pair tells which row failed.
  for (const auto& c : cases)
    EXPECT_EQ(IsSameLoadAddress(c.asked, c.reported), c.same) << c.asked << " / " << c.reported;
}

}  // namespace
}  // namespace platform::web
