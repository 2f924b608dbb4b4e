/*
 * Feeds ReadHeadLine one line after another into a single AnswerHead, so the later expectations
 * rest on the lines before them. The table runs through an interim answer and then a 407 whose
 * fields are folded, without a colon or without a name. Malformed status lines follow, and last a
 * folded line with nothing to join.
 */
#include "platform/net/answer_head.h"

#include <gtest/gtest.h>

namespace platform::net {
namespace {

TEST(AnswerHead, LinesMakeTheLastAnswersHead) {
  AnswerHead head;
  const struct {
    const char* line;
    HeadLine kind;
  } lines[] = {
      {"HTTP/1.1 100 Continue\r\n", HeadLine::kStatus},
      {"\r\n", HeadLine::kEnd},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n", HeadLine::kStatus},
      {"Proxy-Authenticate:  NTLM \r\n", HeadLine::kField},
      {"X-Folded: first\r\n", HeadLine::kField},
      {"\tsecond \r\n", HeadLine::kContinuation},
      {"no colon\r\n", HeadLine::kIgnored},
      {":\r\n", HeadLine::kField},
      {"\r\n", HeadLine::kEnd},
  };
  for (const auto& l : lines)
    EXPECT_EQ(ReadHeadLine(l.line, head), l.kind) << l.line;
  // The 407 has replaced the interim 100, and the empty line that ended the head left it intact.
  EXPECT_EQ(head.status, 407);
  EXPECT_EQ(head.statusLine, "HTTP/1.1 407 Proxy Authentication Required");
  EXPECT_EQ(head.fields,
            (HeaderList{{"Proxy-Authenticate", "NTLM"}, {"X-Folded", "first second"}, {"", ""}}));
  EXPECT_EQ(ReadChallenge(head.status, head.fields).scheme, AuthScheme::kNtlm);

  // A status that is no three digits reads as none; the fields start over all the same.
  for (const char* line : {"HTTP/1.1 20", "HTTP/1.1 2x0 Odd", "HTTP/1.1", "HTTP/2 -12 x"}) {
    // From "HTTP/2 -12 x" the code is "-12", whose dash turns the running value negative, so the
    // status stays 0.
    EXPECT_EQ(ReadHeadLine(line, head), HeadLine::kStatus);
    EXPECT_EQ(head.status, 0) << line;
    EXPECT_TRUE(head.fields.empty());
  }
  // The loop left no fields, so the leading blank continues nothing and the colon makes this a
  // field.
  EXPECT_EQ(ReadHeadLine(" folded before any field: x", head), HeadLine::kField);
}

}  // namespace
}  // namespace platform::net
