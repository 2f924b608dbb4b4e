#pragma once

#include <string>
#include <string_view>

#include "platform/net/credentials.h"

namespace platform::net {

// The head of one answer (its status line and header fields) as its lines arrive from the peer.
struct AnswerHead {
  std::string statusLine;
  long status = 0;  // 0 while the status line names no three-digit status
  HeaderList fields;
};

enum class HeadLine {
  kStatus,        // "HTTP/...": an answer begins; the fields before it are dropped
  kField,         // "Name: value", both trimmed of blanks
  kContinuation,  // a line that starts with a blank after a field: joined to its value
  kEnd,           // the empty line that ends the head
  kIgnored,       // anything else (no colon)
};

// Takes one line of an answer's head, as received (its line break included or not).
HeadLine ReadHeadLine(std::string_view line, AnswerHead& head);

}  // namespace platform::net
