#pragma once

#include <string>
#include <vector>

namespace platform::net {

// The process's one cookie store, shared by every request that asks for cookies: cookies
// set by an answer travel with later requests to the same site, from any thread.
class CookieStore {
 public:
  // The store's cookies in the Netscape cookie-file line format (for tests and diagnostics).
  static std::vector<std::string> List();
  static void Clear();

  // The libcurl share handle behind the store (a CURLSH*), for the transfer code.
  static void* ShareHandle();
};

}  // namespace platform::net
