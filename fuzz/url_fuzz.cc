// URLs and their escapes from pages, services and command lines: percent
// decoding, query parsing, the URL splitter and the sign-in library's encoders.
#include <cstdlib>
#include <map>

#include "fuzz/fuzz_support.h"
#include "nelvoutils/url_utils.h"
#include "platform/net/url.h"
#include "signin/foundation/url_encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input = fuzz::Text(data, size);

  std::string decoded = input;
  if (StringUtils::URLDecode(decoded)) {
    // What decodes is UTF-8, so it encodes, and decoding that gives it back.
    std::string encoded = decoded;
    if (!StringUtils::URLEncode(encoded))
      std::abort();
    if (!StringUtils::URLDecode(encoded) || encoded != decoded)
      std::abort();
  }
  std::string decodedTo;
  StringUtils::URLDecodeTo(input.c_str(), decodedTo);

  std::map<std::string, std::string> parameters;
  ParseURLQueryParameters(input, parameters);

  if (auto url = platform::net::Url::Parse(input)) {
    url->effectivePort();
    url->hostName();
    url->origin();
  }

  std::string out;
  talvo::kvl::internal::UrlEncode(input.c_str(), out);
  talvo::kvl::internal::PercentEncode(input, out);
  return 0;
}
