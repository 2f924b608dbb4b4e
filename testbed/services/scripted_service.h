#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "testbed/server/test_server.h"

namespace testbed {

// A scripted departure from what a service double answers on one of its paths.
struct ScriptedAnswer {
  // Set: this status and body replace the service's answer, and the request has no effect on
  // the double's state. Unset: the service answers as usual, with the headers and faults below.
  std::optional<int> status{};
  std::string body{};
  std::string content_type = "application/json";
  // Sent with the answer, spelled as given; each replaces a header of the same name (in any
  // case) that the service would have sent, so "X-Request-Id" can stand in for "x-request-id".
  Headers headers{};
  Faults faults{};  // a delay (delay_headers), a drop (drop_after), a hold (hold), ...
  // How many requests this applies to; 0: every later one.
  size_t times = 1;
  // On the identity service's token path: only requests of this grant type (empty: any).
  std::string grant_type{};
};

// The script of every path of one service double. Answers of a path are used in the order
// they were added; each lasts for its `times` requests.
class ScriptedService {
 public:
  virtual ~ScriptedService() = default;

  void Script(const std::string& path, ScriptedAnswer answer);
  void ClearScripts();

  // The answer to one request on `path`: the scripted replacement, or `normal()` changed by
  // the script's headers and faults.
  Reply Answer(const std::string& path, const std::function<Reply()>& normal,
               const std::string& grant_type = "");

 protected:
  // The answer that applies to this request, spending one of its uses.
  std::optional<ScriptedAnswer> NextScripted(const std::string& path,
                                             const std::string& grant_type = "");
  // `normal` as the script changes it.
  static Reply Apply(Reply normal, const std::optional<ScriptedAnswer>& scripted);

 private:
  std::mutex mutex_;
  std::map<std::string, std::deque<ScriptedAnswer>> scripts_;
};

}  // namespace testbed
