/*
 * Puts together the file paths of test identities and signs files with them through OpenSSL. The
 * identity functions only join names and touch no disk; SignFile reads the PEM files, builds the
 * CMS structure in memory and writes it beside the signed file. A file that cannot be opened or
 * parsed throws, and the output is opened only after signing has succeeded, so a failed signing
 * leaves an earlier .p7s as it was.
 */
#include "testbed/signing/signing.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

#include "testbed/support/build_paths.h"

namespace testbed {
namespace {

const std::string kFolder = build_paths::kTestSigningDir;

// "maker-leaf" becomes maker-leaf.pem and maker-leaf.key in the signing folder; chain names get
// only a .pem, since signing needs no issuer's key.
SigningIdentity Identity(const std::string& leaf, std::vector<std::string> chain) {
  std::vector<std::string> paths;
  for (const std::string& name : chain)
    paths.push_back(kFolder + "/" + name + ".pem");
  return {kFolder + "/" + leaf + ".pem", kFolder + "/" + leaf + ".key", paths};
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

Bio Open(const std::string& path, const char* mode) {
  Bio bio(BIO_new_file(path.c_str(), mode));
  if (!bio)
    throw std::runtime_error("cannot open " + path);
  return bio;
}

// The caller owns the result and must release it with X509_free.
X509* ReadCertificate(const std::string& path) {
  X509* cert = PEM_read_bio_X509(Open(path, "r").get(), nullptr, nullptr, nullptr);
  if (!cert)
    throw std::runtime_error("no certificate in " + path);
  return cert;
}

}  // namespace

SigningIdentity MakerIdentity() {
  return Identity("maker-leaf", {"maker-intermediate"});
}
SigningIdentity MailOnlyIdentity() {
  return Identity("maker-mail", {"maker-intermediate"});
}
SigningIdentity StrangerIdentity() {
  return Identity("stranger-leaf", {"maker-intermediate"});
}
SigningIdentity OtherAnchorIdentity() {
  return Identity("other-leaf", {});
}
std::string MakerRootPath() {
  return kFolder + "/maker-root.pem";
}
std::string OtherRootPath() {
  return kFolder + "/other-root.pem";
}

void SignFile(const std::string& path, const SigningIdentity& identity) {
  std::unique_ptr<X509, decltype(&X509_free)> cert(ReadCertificate(identity.certificate),
                                                   &X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(Open(identity.key, "r").get(), nullptr, nullptr, nullptr),
      &EVP_PKEY_free);
  if (!key)
    throw std::runtime_error("no key in " + identity.key);
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> chain(
      sk_X509_new_null(), [](STACK_OF(X509) * certs) { sk_X509_pop_free(certs, X509_free); });
  for (const std::string& pem : identity.chain)
    sk_X509_push(chain.get(), ReadCertificate(pem));
  Bio content = Open(path, "rb");
  // CMS_BINARY stops the conversion to MIME line endings, so the signature covers the file's exact
  // bytes.
  std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
      CMS_sign(cert.get(), key.get(), chain.get(), content.get(), CMS_BINARY | CMS_DETACHED),
      &CMS_ContentInfo_free);
  if (!cms)
    throw std::runtime_error("cannot sign " + path);
  Bio out = Open(path + ".p7s", "wb");
  // Buffered bytes may fail to be written only at the flush, and the deleter's BIO_free would drop
  // that error.
  if (i2d_CMS_bio(out.get(), cms.get()) != 1 || BIO_flush(out.get()) != 1)
    throw std::runtime_error("cannot write " + path + ".p7s");
}

}  // namespace testbed
