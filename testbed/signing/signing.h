#pragma once

#include <string>
#include <vector>

// Test doubles of the maker's code signing: identities made at build time
// (make_signing_certs.cmake) and a signer writing detached CMS signatures.
namespace testbed {

// A signing certificate, its key, and the intermediates sent along with it.
struct SigningIdentity {
  std::string certificate;
  std::string key;
  std::vector<std::string> chain;
};

// The maker's code-signing identity under the maker's test root.
SigningIdentity MakerIdentity();
// The maker's name, but a certificate without the code-signing purpose.
SigningIdentity MailOnlyIdentity();
// A code-signing identity under the maker's test root naming another publisher.
SigningIdentity StrangerIdentity();
// The maker's name under an unrelated root.
SigningIdentity OtherAnchorIdentity();

// The PEM files of the two roots (the anchors tests configure).
std::string MakerRootPath();
std::string OtherRootPath();

// Writes the detached signature of the file's bytes to "<path>.p7s" (DER).
// Throws std::runtime_error on failure.
void SignFile(const std::string& path, const SigningIdentity& identity);

}  // namespace testbed
