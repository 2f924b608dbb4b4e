#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testbed/proxy/ntlm.h"

namespace testbed {

enum class ProxyScheme { kBasic, kNtlm };

struct ChallengeProxyOptions {
  ProxyScheme scheme = ProxyScheme::kBasic;
  // Basic: the account that is let through. NTLM: the user (and domain) that is let through,
  // an empty user lets anyone through; the NTLM response itself is not checked.
  std::string user{};
  std::string password{};
  std::string domain{};
  bool always_challenge = false;  // answer 407 to every request, whatever it carries
};

// One request as the proxy received it.
struct ProxyRequest {
  std::string method{};
  std::string target{};                // "host:port" for CONNECT, an absolute URL otherwise
  std::string proxy_authorization{};   // the header's value, "" when absent
  int ntlm_type = 0;                   // 1, 2 or 3 when the header carries an NTLM message
  std::optional<NtlmIdentity> ntlm{};  // decoded from a type-3 message
  bool accepted = false;               // let through rather than answered 407
};

// A proxy on 127.0.0.1 that demands authentication with 407 and a Basic or NTLM challenge
// (NTLM: the three-message handshake on one connection), records every Proxy-Authorization,
// and once satisfied relays the request: CONNECT becomes a tunnel, any other method is passed
// to the origin with "Connection: close". Only loopback origins are reached; others get 403.
class ChallengeProxy {
 public:
  explicit ChallengeProxy(ChallengeProxyOptions options);
  ~ChallengeProxy();
  ChallengeProxy(const ChallengeProxy&) = delete;
  ChallengeProxy& operator=(const ChallengeProxy&) = delete;

  void Start();  // throws std::runtime_error when it cannot listen
  void Stop();   // closes every connection and joins every thread

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<ProxyRequest> Requests() const;

 private:
  void AcceptLoop();
  void Serve(int client);
  void Relay(int a, int b);
  bool Track(int fd);  // false when stopping
  void Untrack(int fd);

  ChallengeProxyOptions options_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::set<int> open_fds_;
  std::vector<std::thread> connections_;
  std::vector<ProxyRequest> requests_;
};

}  // namespace testbed
