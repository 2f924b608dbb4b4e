#pragma once

#include <string>
#include <vector>

#include "platform/sealed_file.h"

namespace platform {

// Code signatures are detached CMS signatures (DER) beside the signed file,
// "<file>.p7s". A signature counts when it is the one signature of the
// file's exact bytes and its signing certificate carries the code-signing
// purpose and chains up to the configured anchor. Only that anchor is
// trusted: never the system's certificate authorities, never a key in code.
// The certificates inside the signature serve as untrusted intermediates; a
// signing certificate that limits its key's use must allow digital
// signatures, and an authority that limits its purposes must include code
// signing.

// The trust anchor: a PEM file of one or more certificates. By default the
// "code_signing_anchor.pem" of the bundle the executable runs from, in its
// resources folder (BundleResourcesFolder; empty when it runs from no bundle).
std::string CodeSigningAnchorPath();
// Points the check at another anchor file; an empty text restores the default.
void SetCodeSigningAnchorPath(std::string path);

struct CodeSignatureCheck {
  bool verified = false;
  // The chain's common names, signing certificate first, anchor last (only
  // when verified).
  std::vector<std::string> chain;
  // Why the signature does not count (only when not verified).
  std::string failure;
};

// Checks the signature of `file`'s bytes, found beside its source as
// "<source>.p7s".
CodeSignatureCheck VerifyCodeSignature(const SealedFile& file);

}  // namespace platform
