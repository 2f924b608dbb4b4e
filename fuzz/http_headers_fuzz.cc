// The head of an answer as a peer sends it: status lines, header fields and folded lines
// (platform::net::ReadHeadLine, which the HTTP stream reads every answer through), then what is
// read from a head: the authentication challenge of a 401 or 407 and the credentials answered to
// it (ReadChallenge, CredentialsFor, the connector's applyAuthenticationCredentials), and the
// numbers of its fields (Content-Length, Retry-After).
#include <cstdlib>
#include <string_view>

#include "download/local_file_utils.h"
#include "fuzz/fuzz_support.h"
#include "nelvoutils/http_connector.h"
#include "platform/net/answer_head.h"
#include "platform/net/credentials.h"

namespace {

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if ((a[i] | 0x20) != (b[i] | 0x20))
      return false;
  }
  return true;
}

void Examine(const platform::net::AnswerHead& head) {
  if (head.status < 0 || head.status > 999)
    abort();
  for (long status : {head.status, 401L, 407L}) {
    const platform::net::Challenge challenge = platform::net::ReadChallenge(status, head.fields);
    if (challenge.scheme && !challenge.present)
      abort();
    if (!challenge.scheme)
      continue;
    // Only with a scheme to answer: the refusals log, which would only slow the run.
    platform::net::Request request;
    HTTPAnswer answer{status, head.fields};
    if (!HTTPConnector::applyAuthenticationCredentials(request, answer, "DOMAIN\\user", "pw",
                                                       nullptr))
      abort();
    const auto& applied = status == 407 ? request.proxyCredentials : request.serverCredentials;
    if (!applied || applied->scheme != *challenge.scheme)
      abort();
  }
  for (const auto& [name, value] : head.fields) {
    uint64_t number = 0;
    if (SameName(name, "Content-Length"))
      dle::parseDecimal(value.data(), value.size(), number);
    else if (SameName(name, "Retry-After"))
      dle::parseInteger(value.c_str(), number);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = fuzz::Text(data, size);
  const std::string_view input(text);
  platform::net::AnswerHead head;
  for (size_t start = 0; start < input.size();) {
    size_t end = input.find('\n', start);
    end = end == std::string_view::npos ? input.size() : end + 1;
    const platform::net::HeadLine kind =
        platform::net::ReadHeadLine(input.substr(start, end - start), head);
    if (kind == platform::net::HeadLine::kEnd)
      Examine(head);
    start = end;
  }
  Examine(head);
  return 0;
}
