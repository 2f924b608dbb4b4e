#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform::net {

// An absolute URL split once by libcurl's URL parser. Parts keep their
// escapes as written and the path is kept as written (no dot segments
// removed); the scheme is lower case. An IPv6 literal keeps its brackets (and
// its zone, escaped), as a URL writes it.
struct Url {
  std::string scheme;
  std::string user;      // empty without user information
  std::string password;  // empty without one
  std::string host;
  std::optional<uint32_t> port;  // as written; none when the URL names none
  std::string path;              // from its "/" on; "/" when the URL has none
  std::string query;             // without the "?"
  std::string fragment;          // without the "#"

  // None for a text that is no absolute URL with a host (a port that is not a
  // number in range included). Spaces are taken as they are.
  static std::optional<Url> Parse(const std::string& text);

  // The port, or the scheme's own (443 for https, 80 otherwise).
  uint32_t effectivePort() const;
  // The host without the brackets of an IPv6 literal (for name comparisons).
  std::string hostName() const;
  // "user[:password]@", or "" without user information.
  std::string userInfo() const;
  // scheme "://" [user information "@"] host [":" port], the port left out
  // when it is the scheme's own.
  std::string origin(bool withUserInfo = true) const;
};

}  // namespace platform::net
