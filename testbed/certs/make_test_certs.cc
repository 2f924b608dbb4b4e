// Writes a throw-away certificate authority and the server certificates the test servers use
// into one folder. Run at build time, so no private key is ever kept in the repository.
//
//   make_test_certs FOLDER
//
// ca.pem            the authority's certificate (what clients trust)
// server.pem/.key   for 127.0.0.1 and localhost, valid from yesterday for ten years
// expired.pem/.key  the same names, valid only during a day in the past
// other_ca.pem      another authority's certificate, which signed none of them

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

// In seconds, the unit X509_gmtime_adj takes. The largest offset used, 3650 * kDay, is 315,360,000
// and so fits a 32-bit long.
constexpr long kDay = 24 * 60 * 60;

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Throws on failure; main catches it and returns 1, and the Key and Cert holders free their
// objects as the stack unwinds.
void Check(bool ok, const char* what) {
  if (!ok)
    throw std::runtime_error(what);
}

Key NewKey() {
  Key key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "key generation failed");
  return key;
}

// Builds the extension from OpenSSL's text syntax. Both certificates go into the context because
// some values are computed from them: "hash" from the subject's public key, "keyid:always" from
// the issuer's key identifier.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "bad extension");
  Check(X509_add_ext(cert, ext, -1) == 1, "cannot add extension");
  // X509_add_ext stores a copy, so this one still has to be freed here.
  X509_EXTENSION_free(ext);
}

// `issuer` null makes a self-signed certificate.
Cert MakeCert(EVP_PKEY* key, const char* common_name, long serial, long not_before, long not_after,
              X509* issuer, EVP_PKEY* issuer_key) {
  Cert cert(X509_new());
  Check(cert != nullptr, "X509_new failed");
  // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after);
  // Has to come before the extensions, since the subject key identifier is hashed from this key.
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Vandry testbed"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // A self-signed certificate is its own signer, so its subject must be complete before it is
  // copied to the issuer name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // Fails if the signer has no subject key identifier; the authority got its own when it was
    // made by this function.
    AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    AddExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // Signing comes last because the signature covers the fields and extensions set above. X509_sign
  // returns the signature's length, hence the test for more than zero.
  Check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signing failed");
  return cert;
}

void WriteCert(const std::string& path, X509* cert) {
  FILE* out = std::fopen(path.c_str(), "w");
  Check(out != nullptr, "cannot write certificate");
  bool ok = PEM_write_X509(out, cert) == 1;
  // fclose runs first, so the file is closed even when the write failed, and buffered data that
  // cannot be flushed also counts as an error.
  Check(std::fclose(out) == 0 && ok, "cannot write certificate");
}

void WriteKey(const std::string& path, EVP_PKEY* key) {
  FILE* out = std::fopen(path.c_str(), "w");
  Check(out != nullptr, "cannot write key");
  bool ok = PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  Check(std::fclose(out) == 0 && ok, "cannot write key");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  try {
    Key ca_key = NewKey();
    Cert ca =
        MakeCert(ca_key.get(), "Vandry testbed CA", 1, -kDay, 3650 * kDay, nullptr, ca_key.get());
    Key server_key = NewKey();
    Cert server =
        MakeCert(server_key.get(), "127.0.0.1", 2, -kDay, 3650 * kDay, ca.get(), ca_key.get());
    Key expired_key = NewKey();
    // Has the same signer and names as the server's certificate, but its validity opened 30 days
    // ago and closed 29 days ago.
    Cert expired =
        MakeCert(expired_key.get(), "127.0.0.1", 3, -30 * kDay, -29 * kDay, ca.get(), ca_key.get());
    Key other_key = NewKey();
    Cert other = MakeCert(other_key.get(), "Vandry testbed other CA", 4, -kDay, 3650 * kDay,
                          nullptr, other_key.get());
    // Writing starts only once all four certificates exist, so a failed generation leaves the
    // folder untouched. The folder must exist already, as fopen creates no directories. Neither
    // authority's key is written.
    WriteCert(folder + "/ca.pem", ca.get());
    WriteCert(folder + "/server.pem", server.get());
    WriteKey(folder + "/server.key", server_key.get());
    WriteCert(folder + "/expired.pem", expired.get());
    WriteKey(folder + "/expired.key", expired_key.get());
    WriteCert(folder + "/other_ca.pem", other.get());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_test_certs: %s\n", e.what());
    return 1;
  }
  return 0;
}
