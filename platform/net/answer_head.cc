/*
 * Builds an answer's head from lines handed over one at a time and tells the caller what kind each
 * line was. The caller must pass the same head for successive lines, since a status line resets it
 * and a folded line extends its last field.
 */
#include "platform/net/answer_head.h"

namespace platform::net {
namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

}  // namespace

HeadLine ReadHeadLine(std::string_view raw, AnswerHead& head) {
  const std::string_view line = Trim(raw);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a 1xx, a tunnel, an authentication round or a redirect): only the
    // last one's header fields count.
    head.statusLine = std::string(line);
    head.fields.clear();
    head.status = 0;
    const size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      const std::string_view code = line.substr(space + 1, 3);
      long value = 0;
      // A character that is no digit sets the value to -1000, and the digits after it cannot bring
      // it back above zero: "2x0" runs 2, -1000, -10000. The sign alone then marks a bad code.
      for (char c : code)
        value = (c >= '0' && c <= '9') ? value * 10 + (c - '0') : -1000;
      if (code.size() == 3 && value > 0)
        head.status = value;
    }
    return HeadLine::kStatus;
  }
  if (line.empty())
    return HeadLine::kEnd;
  // The blank is looked for in `raw` because `line` has lost it to Trim; `raw` cannot be empty
  // here, as `line` is not.
  if ((raw.front() == ' ' || raw.front() == '\t') && !head.fields.empty()) {
    head.fields.back().second += " ";
    head.fields.back().second += line;
    return HeadLine::kContinuation;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos)
    return HeadLine::kIgnored;
  // The first colon splits the line, so a value may hold more of them; a bare ":" gives an empty
  // name and value.
  head.fields.emplace_back(std::string(Trim(line.substr(0, colon))),
                           std::string(Trim(line.substr(colon + 1))));
  return HeadLine::kField;
}

}  // namespace platform::net
