/*
 * Checks certificates of test servers, first by the system's authorities and then again with the
 * test authority added. The Check helper turns the asynchronous call into a return value: it runs
 * the main context until the callback has filled an optional. The cancellation case calls the
 * function directly, because there the callback must stay silent.
 */
#include "platform/web_view/server_certificate.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/net/tls_settings.h"
#include "platform/web_view/testing/gui_test_environment.h"
#include "platform/web_view/web_context.h"
#include "testbed/server/test_server.h"

namespace platform::web {
namespace {

using testsupport::GuiTestEnvironment;

struct Outcome {
  bool seen;
  bool hasCertificate;
  GTlsCertificateFlags flags;
  // Equal to `flags` when there was no certificate to check again.
  GTlsCertificateFlags leftWithExtraAuthority;
};

std::optional<Outcome> Check(const std::string& url) {
  std::optional<Outcome> outcome;
  CheckServerCertificate(url, nullptr, [&](const ServerCertificate& checked) {
    net::TlsSettings::SetExtraCaFile(testbed::CaFile());
    // The certificate is lent only for the callback, so its presence and the resulting flags are
    // kept instead of the pointer.
    outcome = Outcome{checked.seen, checked.certificate != nullptr, checked.flags,
                      checked.certificate ? CertificateFlagsWithExtraAuthority(
                                                checked.certificate, checked.flags, "127.0.0.1")
                                          : checked.flags};
    net::TlsSettings::SetExtraCaFile("");
  });
  EXPECT_TRUE(GuiTestEnvironment::RunUntil([&] { return outcome.has_value(); })) << url;
  return outcome;
}

TEST(ServerCertificateTest, TheCertificateAServerShowsIsCheckedWithTheSystemsAuthorities) {
  testbed::TestServer valid({.tls = true});
  testbed::TestServer expired({.tls = true, .expired_certificate = true});
  testbed::TestServer gone({.tls = true});
  for (testbed::TestServer* server : {&valid, &expired, &gone})
    server->Start();
  // Taken while the server is up; once it stops, the address has no server behind it.
  const std::string goneUrl = gone.url("/");
  gone.Stop();

  // The test authority is no system authority: the extra one vouches for the
  // valid certificate only.
  std::optional<Outcome> outcome = Check(valid.url("/"));
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->seen);
  EXPECT_TRUE(outcome->hasCertificate);
  // Exact equality: an unknown issuer is the only complaint, so host and dates passed.
  EXPECT_EQ(outcome->flags, G_TLS_CERTIFICATE_UNKNOWN_CA);
  EXPECT_EQ(outcome->leftWithExtraAuthority, 0);

  outcome = Check(expired.url("/"));
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->seen);
  EXPECT_TRUE(outcome->hasCertificate);
  EXPECT_TRUE(outcome->flags & G_TLS_CERTIFICATE_EXPIRED);
  // The second check clears the unknown issuer and leaves the expiry standing.
  EXPECT_EQ(outcome->leftWithExtraAuthority, G_TLS_CERTIFICATE_EXPIRED);

  // A host that is not there shows no certificate.
  outcome = Check(goneUrl);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->seen);
  EXPECT_FALSE(outcome->hasCertificate);

  // Nothing is reported once the caller has cancelled.
  GCancellable* cancellable = g_cancellable_new();
  bool called = false;
  CheckServerCertificate(expired.url("/"), cancellable,
                         [&](const ServerCertificate&) { called = true; });
  // Cancelled before the main context runs again, so the completion callback finds the
  // cancellation already set.
  g_cancellable_cancel(cancellable);
  GuiTestEnvironment::RunFor(200);
  EXPECT_FALSE(called);
  g_object_unref(cancellable);
}

}  // namespace
}  // namespace platform::web
