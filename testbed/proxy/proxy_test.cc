/*
 * Sends curl requests through a real tinyproxy and through the ChallengeProxy double, then checks
 * what the client got, what the double recorded and what reached the origin. Each fixture test has
 * its own plain and TLS origins, so an empty request list there shows that a refused request went
 * no further. The NTLM decoder is also tested alone, on a message built by hand.
 */
#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "testbed/proxy/challenge_proxy.h"
#include "testbed/proxy/ntlm.h"
#include "testbed/proxy/tinyproxy.h"
#include "testbed/server/curl_fetch.h"
#include "testbed/server/test_server.h"
#include "testbed/support/test_support.h"

namespace testbed {
namespace {

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two bodies differ, so a test can tell which origin answered.
    origin_.AddRoute("/hello", {.body = Body::Text("hello")});
    origin_.Start();
    tls_origin_.AddRoute("/hello", {.body = Body::Text("secure hello")});
    tls_origin_.Start();
  }
  TestServer origin_;
  TestServer tls_origin_{{.tls = true}};
};

TEST_F(ProxyTest, TinyproxyDemandsBasicCredentials) {
  testsupport::TempDir dir;
  Tinyproxy proxy(dir.path(), "tester", "s3cret");
  proxy.Start();

  FetchResult refused = Fetch(origin_.url("/hello"), {.proxy = proxy.url()});
  EXPECT_EQ(refused.status, 407);

  FetchResult wrong =
      Fetch(origin_.url("/hello"), {.proxy = proxy.url(), .proxy_user = "tester:wrong"});
  // tinyproxy answers credentials it refuses with 401 rather than another 407.
  EXPECT_EQ(wrong.status, 401);
  // Covers both requests above: neither the one without credentials nor the one with the wrong
  // password was forwarded.
  EXPECT_TRUE(origin_.Requests().empty());

  FetchResult plain =
      Fetch(origin_.url("/hello"),
            {.proxy = proxy.url(), .proxy_user = "tester:s3cret", .proxy_auth = CURLAUTH_BASIC});
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "hello");

  // CONNECT reaches the test server's port: no port restriction in the configuration.
  FetchResult tunnelled = Fetch(tls_origin_.url("/hello"), {.ca_file = CaFile(),
                                                            .proxy = proxy.url(),
                                                            .proxy_user = "tester:s3cret",
                                                            .proxy_auth = CURLAUTH_BASIC});
  EXPECT_EQ(tunnelled.code, CURLE_OK);
  EXPECT_EQ(tunnelled.body, "secure hello");

  // Kept before Stop, which resets the proxy's own copy to -1. The assertion matters because kill
  // takes 0 or a negative number as a group of processes.
  const pid_t pid = proxy.pid();
  ASSERT_GT(pid, 0);
  proxy.Stop();
  // Signal 0 only asks whether the process exists. ESRCH also shows that Stop reaped it, as a
  // zombie would still be found.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(ProxyTest, NtlmDoubleDecodesDomainAndUser) {
  ChallengeProxy proxy({.scheme = ProxyScheme::kNtlm, .user = "jdoe", .domain = "CORP"});
  proxy.Start();
  FetchResult result =
      Fetch(origin_.url("/hello"),
            {.proxy = proxy.url(), .proxy_user = "CORP\\jdoe:pw", .proxy_auth = CURLAUTH_NTLM});
  EXPECT_EQ(result.code, CURLE_OK);
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.body, "hello");

  std::vector<ProxyRequest> requests = proxy.Requests();
  // One fetch makes two requests: the type-1 message that is answered with a challenge, and the
  // type-3 message that is let through. The count is asserted because the indexing below relies on
  // it.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].ntlm_type, 1);
  EXPECT_FALSE(requests[0].accepted);
  EXPECT_EQ(requests[1].ntlm_type, 3);
  ASSERT_TRUE(requests[1].ntlm);
  EXPECT_EQ(requests[1].ntlm->domain, "CORP");
  EXPECT_EQ(requests[1].ntlm->user, "jdoe");
  EXPECT_TRUE(requests[1].accepted);
  // A plain request reaches a proxy with the absolute URL as its target, and the record keeps it
  // in that form.
  EXPECT_EQ(requests[1].target, origin_.url("/hello"));
  // The origin never sees the proxy's credentials.
  ASSERT_EQ(origin_.Requests().size(), 1u);
  EXPECT_FALSE(origin_.Requests()[0].has_header("Proxy-Authorization"));
}

TEST_F(ProxyTest, NtlmDoubleTunnelsConnectAndRefusesOtherUsers) {
  ChallengeProxy proxy({.scheme = ProxyScheme::kNtlm, .user = "jdoe", .domain = "CORP"});
  proxy.Start();
  FetchResult tunnelled = Fetch(tls_origin_.url("/hello"), {.ca_file = CaFile(),
                                                            .proxy = proxy.url(),
                                                            .proxy_user = "CORP\\jdoe:pw",
                                                            .proxy_auth = CURLAUTH_NTLM});
  // CURLE_OK here means the TLS handshake with the origin also succeeded through the tunnel,
  // checked against the given CA file.
  EXPECT_EQ(tunnelled.code, CURLE_OK);
  EXPECT_EQ(tunnelled.body, "secure hello");
  ASSERT_FALSE(proxy.Requests().empty());
  EXPECT_EQ(proxy.Requests().back().method, "CONNECT");

  // The user is the right one but no domain is given, so "" is compared with "CORP" and the type-3
  // message is refused.
  FetchResult stranger =
      Fetch(origin_.url("/hello"),
            {.proxy = proxy.url(), .proxy_user = "jdoe:pw", .proxy_auth = CURLAUTH_NTLM});
  EXPECT_EQ(stranger.status, 407);
  ASSERT_TRUE(proxy.Requests().back().ntlm);
  EXPECT_EQ(proxy.Requests().back().ntlm->domain, "");
}

TEST_F(ProxyTest, BasicDoubleChecksTheAccountAndRecordsTheHeader) {
  ChallengeProxy proxy({.scheme = ProxyScheme::kBasic, .user = "u", .password = "p"});
  proxy.Start();
  FetchResult bare = Fetch(origin_.url("/hello"), {.proxy = proxy.url()});
  EXPECT_EQ(bare.status, 407);
  EXPECT_EQ(bare.header("Proxy-Authenticate"), "Basic realm=\"testbed\"");
  // The user matches and only the password differs, so this shows that the whole account is
  // compared.
  EXPECT_EQ(Fetch(origin_.url("/hello"),
                  {.proxy = proxy.url(), .proxy_user = "u:x", .proxy_auth = CURLAUTH_BASIC})
                .status,
            407);
  FetchResult ok = Fetch(origin_.url("/hello"),
                         {.proxy = proxy.url(), .proxy_user = "u:p", .proxy_auth = CURLAUTH_BASIC});
  EXPECT_EQ(ok.status, 200);
  // "dTpw" is the Base64 form of "u:p"; the record keeps the header's value as it was sent, not
  // decoded.
  EXPECT_EQ(proxy.Requests().back().proxy_authorization, "Basic dTpw");
}

TEST_F(ProxyTest, AlwaysChallengingDoubleNeverLetsThrough) {
  // The account is the one the client sends, so only always_challenge can cause the 407.
  ChallengeProxy proxy(
      {.scheme = ProxyScheme::kBasic, .user = "u", .password = "p", .always_challenge = true});
  proxy.Start();
  EXPECT_EQ(Fetch(origin_.url("/hello"),
                  {.proxy = proxy.url(), .proxy_user = "u:p", .proxy_auth = CURLAUTH_BASIC})
                .status,
            407);
  EXPECT_TRUE(origin_.Requests().empty());
}

TEST(Ntlm, DecodesEightBitNamesAndRefusesBrokenMessages) {
  // A type-3 message without the Unicode flag: domain "DOM", user "bob", workstation "WS".
  std::string m(64, '\0');
  // The explicit length of 8 keeps the terminating NUL, which is part of the signature.
  m.replace(0, 8, std::string("NTLMSSP\0", 8));
  m[8] = 3;
  // Writes a security buffer at `at` and appends its text. The offset is the message's size before
  // the append, so the order matters: "DOM" lands at 64, "bob" at 67 and "WS" at 70. Single bytes
  // are enough for numbers this small, and the flags at 60 stay zero, which selects 8-bit text.
  auto field = [&](size_t at, const std::string& text) {
    m[at] = static_cast<char>(text.size());
    m[at + 2] = static_cast<char>(text.size());
    m[at + 4] = static_cast<char>(m.size());
    m += text;
  };
  field(28, "DOM");
  field(36, "bob");
  field(44, "WS");
  auto identity = DecodeNtlmAuthenticate(m);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->domain, "DOM");
  EXPECT_EQ(identity->user, "bob");
  EXPECT_EQ(identity->workstation, "WS");

  std::string outside = m;
  // Byte 40 is the low byte of the user's offset, 36 + 4; 250 lies beyond the 72 bytes of the
  // message.
  outside[40] = static_cast<char>(250);  // the user field points past the end
  EXPECT_FALSE(DecodeNtlmAuthenticate(outside));
  // Still recognised as type 3, but too short to hold all three security buffers.
  EXPECT_FALSE(DecodeNtlmAuthenticate(m.substr(0, 40)));
  EXPECT_EQ(NtlmMessageType(MakeNtlmChallenge(1)), 2);
  EXPECT_EQ(NtlmMessageType("NTLMSSX\0\1\0\0\0"), 0);
}

}  // namespace
}  // namespace testbed
