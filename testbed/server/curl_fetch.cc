/*
 * Performs one blocking request per call on a fresh libcurl handle, so no connection or cookie
 * carries over from one Fetch to the next. Fetch turns the options into handle settings, and while
 * the transfer runs the two callbacks fill the FetchResult whose address they were given.
 * Transport failures do not throw: they appear in the result's code, while an HTTP error status
 * such as 503 still counts as a completed transfer.
 */
#include "testbed/server/curl_fetch.h"

#include <strings.h>

#include <algorithm>

namespace testbed {
namespace {

// libcurl may deliver a body in several pieces, hence the append; returning fewer bytes than it
// passed would abort the transfer with a write error.
size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  static_cast<FetchResult*>(user)->body.append(data, size * count);
  return size * count;
}

size_t CollectHeader(char* data, size_t size, size_t count, void* user) {
  auto* result = static_cast<FetchResult*>(user);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    result->headers.clear();  // a new response (after a redirect or a 407) starts
  } else if (const size_t colon = line.find(':'); colon != std::string::npos) {
    const size_t value = line.find_first_not_of(' ', colon + 1);
    result->headers.emplace_back(line.substr(0, colon),
                                 value == std::string::npos ? "" : line.substr(value));
  }
  return size * count;
}

}  // namespace

// The first match wins when a header is repeated. An empty value and a missing header look the
// same here; has_header tells them apart.
std::string FetchResult::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (strcasecmp(key.c_str(), name.c_str()) == 0)
      return value;
  return "";
}

bool FetchResult::has_header(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const Header& h) {
    return strcasecmp(h.first.c_str(), name.c_str()) == 0;
  });
}

FetchResult Fetch(const std::string& url, const FetchOptions& options) {
  FetchResult result;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.timeout_ms);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result);
  // Only what a test names: the machine's proxy variables must not reroute a test.
  curl_easy_setopt(curl, CURLOPT_PROXY, options.proxy.c_str());
  if (options.method == "HEAD")
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  else if (options.method == "POST" || options.method == "PUT")
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(options.body.size()));
  // libcurl keeps only the pointer, so the body has to outlive the perform call, and the size set
  // before lets it hold NUL bytes. This option also makes the request a POST, which the custom
  // method below renames to PUT.
  if (options.method == "POST" || options.method == "PUT")
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, options.body.c_str());
  if (options.method != "GET" && options.method != "HEAD" && options.method != "POST")
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, options.method.c_str());
  if (!options.range.empty())
    curl_easy_setopt(curl, CURLOPT_RANGE, options.range.c_str());
  // The list must stay alive until the transfer is over, so it is freed only after the perform
  // call.
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : options.headers)
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (!options.ca_file.empty())
    curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
  if (!options.proxy_user.empty()) {
    curl_easy_setopt(curl, CURLOPT_PROXYUSERPWD, options.proxy_user.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXYAUTH, options.proxy_auth);
  }
  if (options.tunnel)
    curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
  if (options.follow_redirects) {
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  }
  if (options.decode_gzip)
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  result.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME, &result.seconds);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return result;
}

}  // namespace testbed
