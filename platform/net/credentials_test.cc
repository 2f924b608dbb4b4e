/*
 * Checks which scheme is chosen from challenge headers and how account texts are split for the
 * different schemes.
 */
#include "platform/net/credentials.h"

#include <gtest/gtest.h>

namespace platform::net {
namespace {

TEST(Credentials, ChallengeOffersTheStrongestAnswerableScheme) {
  // One list serves both statuses. The proxy's entries differ in letter case and put the weaker
  // scheme first, so neither spelling nor order may matter, and the server's entry must count for
  // 401 alone.
  HeaderList several = {{"Proxy-Authenticate", "Basic realm=\"p\""},
                        {"proxy-authenticate", "NTLM"},
                        {"WWW-Authenticate", "Digest realm=\"s\", nonce=\"1\""}};
  EXPECT_EQ(ReadChallenge(407, several).scheme, AuthScheme::kNtlm);
  EXPECT_EQ(ReadChallenge(401, several).scheme, AuthScheme::kDigest);
  EXPECT_EQ(ReadChallenge(407, {{"Proxy-Authenticate", "basic realm=x"}}).scheme,
            AuthScheme::kBasic);

  // A scheme that cannot be answered still counts as a challenge, which tells it apart from an
  // answer without one.
  Challenge unknown = ReadChallenge(407, {{"Proxy-Authenticate", "Negotiate"}});
  EXPECT_TRUE(unknown.present);
  EXPECT_FALSE(unknown.scheme);
  EXPECT_FALSE(ReadChallenge(407, {{"WWW-Authenticate", "Basic"}}).present);  // wrong header
  EXPECT_FALSE(ReadChallenge(200, several).present);
}

TEST(Credentials, DomainGoesToNtlmOnly) {
  Credentials ntlm = CredentialsFor(AuthScheme::kNtlm, "corp\\jdoe", "pw");
  EXPECT_EQ(ntlm.user, "corp\\jdoe");
  EXPECT_EQ(ntlm.password, "pw");
  EXPECT_EQ(ntlm.scheme, AuthScheme::kNtlm);
  // Without a domain no backslash is put before the user, even for NTLM.
  EXPECT_EQ(CredentialsFor(AuthScheme::kNtlm, "jdoe", "pw").user, "jdoe");
  EXPECT_EQ(CredentialsFor(AuthScheme::kBasic, "corp\\jdoe", "pw").user, "jdoe");
  // Only the first backslash separates the domain; the second stays part of the user.
  EXPECT_EQ(CredentialsFor(AuthScheme::kDigest, "a\\b\\c", "").user, "b\\c");
  EXPECT_EQ(CredentialsFor(AuthScheme::kBasic, "", "").user, "");
}

}  // namespace
}  // namespace platform::net
