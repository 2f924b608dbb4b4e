/*
 * Checks that a file carries a detached CMS signature whose certificate leads to the configured
 * anchor. VerifyCodeSignature reads the signature and the anchor certificates, verifies the
 * signature over the mapped bytes, then builds the signer's chain and tests each certificate in it
 * for the code-signing purpose. The order matters: the signer is taken from the CMS structure only
 * after the signature has verified. A step that fails returns at once with its reason in failure
 * and verified still false. The anchor path is shared state guarded by a mutex.
 */
#include "platform/code_signature.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/mman.h>

#include <memory>
#include <mutex>

#include "platform/executable_path.h"
#include "platform/file_io.h"

namespace platform {
namespace {

constexpr size_t kMaxSignatureBytes = 1 << 20;
constexpr size_t kMaxAnchorBytes = 1 << 20;

std::mutex g_mutex;
std::string g_anchorPath;

// The free function is a template argument, so an owning pointer stores no deleter of its own and
// cannot be paired with the wrong one at run time.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

// BIO_free returns an int and so does not fit the void function that Owned expects; this wrapper
// drops the result.
void FreeBio(BIO* bio) {
  BIO_free(bio);
}
// For stacks that hold their own references, such as the result of CMS_get1_certs: each
// certificate is released along with the stack.
void FreeCertStack(STACK_OF(X509) * certs) {
  sk_X509_pop_free(certs, X509_free);
}
// For stacks whose certificates belong to another object; releasing them here as well would free
// the CMS structure's certificates twice.
void FreeStackOnly(STACK_OF(X509) * certs) {
  sk_X509_free(certs);
}
using Bio = Owned<BIO, FreeBio>;
using Cms = Owned<CMS_ContentInfo, CMS_ContentInfo_free>;
using Store = Owned<X509_STORE, X509_STORE_free>;
using StoreContext = Owned<X509_STORE_CTX, X509_STORE_CTX_free>;
using CertStack = Owned<STACK_OF(X509), FreeCertStack>;
using CertList = Owned<STACK_OF(X509), FreeStackOnly>;

// The sealed bytes, mapped for reading.
class Mapping {
 public:
  explicit Mapping(const SealedFile& file) : size_(file.size()) {
    // mmap refuses a length of zero, so an empty file stays unmapped and valid() accepts it by its
    // size.
    if (size_ > 0) {
      void* data = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, file.fd(), 0);
      data_ = data == MAP_FAILED ? nullptr : data;
    }
  }
  ~Mapping() {
    if (data_)
      munmap(data_, size_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  bool valid() const { return size_ == 0 || data_ != nullptr; }
  // The BIO reads straight from the mapping without a copy, so this object must outlive it. An
  // empty file gets the address of a static byte with length 0, because BIO_new_mem_buf rejects a
  // null buffer.
  Bio Reader() const {
    static const char kEmpty = 0;
    return Bio(BIO_new_mem_buf(data_ ? data_ : &kEmpty, static_cast<int>(size_)));
  }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

// Reports the oldest queued OpenSSL error and discards the rest, so that a later report does not
// pick up a stale one.
std::string OpenSslError(const char* what) {
  std::string text = what;
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  ERR_clear_error();
  return text;
}

std::string CommonName(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  // Searching from -1 finds the first common name; a subject without one gives an empty text.
  int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0)
    return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  unsigned char* utf8 = nullptr;
  int length = ASN1_STRING_to_UTF8(&utf8, data);
  if (length < 0)
    return {};
  std::string name(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
  OPENSSL_free(utf8);
  return name;
}

bool HasCodeSigningPurpose(X509* cert, bool isSigner) {
  // This getter returns all bits set when the extension is absent, which is why the signer's
  // branch also tests EXFLAG_XKUSAGE.
  const uint32_t extended = X509_get_extended_key_usage(cert);
  if (isSigner) {
    // The signing certificate must name the purpose itself and, when it
    // limits its key's use, allow signatures.
    if (!(X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) || !(extended & XKU_CODE_SIGN))
      return false;
    // A certificate without a key-usage extension passes, since the getter then returns all bits
    // set.
    return (X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE) != 0;
  }
  // An authority that limits its purposes must include code signing.
  return !(X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) ||
         (extended & (XKU_CODE_SIGN | XKU_ANYEKU)) != 0;
}

// The anchor file's certificates in a store of their own.
Store AnchorStore(std::string& failure) {
  const std::string path = CodeSigningAnchorPath();
  std::string error;
  std::optional<std::string> pem =
      path.empty() ? std::nullopt : ReadWholeFile(path, kMaxAnchorBytes, &error);
  if (!pem) {
    failure = "no trust anchor at \"" + path + "\"" + (error.empty() ? "" : ": " + error);
    return nullptr;
  }
  Store store(X509_STORE_new());
  Bio bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  int anchors = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store.get(), cert) == 1)
      ++anchors;
    // The store holds its own reference, so the reader's is released whether or not the add
    // succeeded.
    X509_free(cert);
  }
  ERR_clear_error();  // the end of the file reads as an error
  if (anchors == 0) {
    failure = "no certificate in the trust anchor \"" + path + "\"";
    return nullptr;
  }
  return store;
}

}  // namespace

std::string CodeSigningAnchorPath() {
  {
    std::lock_guard lock(g_mutex);
    if (!g_anchorPath.empty())
      return g_anchorPath;
  }
  return BundleOfExecutable(ExecutablePath()) ? BundleResourcesFolder() + "/code_signing_anchor.pem"
                                              : std::string();
}

void SetCodeSigningAnchorPath(std::string path) {
  std::lock_guard lock(g_mutex);
  g_anchorPath = std::move(path);
}

CodeSignatureCheck VerifyCodeSignature(const SealedFile& file) {
  CodeSignatureCheck check;
  std::string error;
  std::optional<std::string> signature =
      ReadWholeFile(file.sourcePath() + ".p7s", kMaxSignatureBytes, &error);
  if (!signature) {
    check.failure = "no signature: " + error;
    return check;
  }
  Store store = AnchorStore(check.failure);
  if (!store)
    return check;

  Bio signatureBio(BIO_new_mem_buf(signature->data(), static_cast<int>(signature->size())));
  Cms cms(d2i_CMS_bio(signatureBio.get(), nullptr));
  if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
    check.failure = OpenSslError("the signature is not a CMS signed-data structure");
    return check;
  }
  if (CMS_is_detached(cms.get()) != 1) {
    check.failure = "the signature carries content of its own instead of signing the file";
    return check;
  }
  if (sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())) != 1) {
    check.failure = "the signature must have exactly one signer";
    return check;
  }
  // Declared before contentBio so that it is unmapped only after the BIO reading from it is gone.
  Mapping content(file);
  Bio contentBio = content.valid() ? content.Reader() : nullptr;
  if (!contentBio) {
    check.failure = "the file's bytes cannot be read";
    return check;
  }
  // The signature over the bytes first; the signer's chain is checked below
  // with the code-signing purpose, which CMS verification does not know.
  if (CMS_verify(cms.get(), nullptr, store.get(), contentBio.get(), nullptr,
                 CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
    check.failure = OpenSslError("the signature does not match the file");
    return check;
  }
  // CMS_verify skipped the certificate checks, so this signer has so far proved only that its key
  // made the signature. The list borrows its certificates from cms.
  CertList signers(CMS_get0_signers(cms.get()));
  X509* signer =
      signers && sk_X509_num(signers.get()) == 1 ? sk_X509_value(signers.get(), 0) : nullptr;
  if (!signer) {
    check.failure = "the signing certificate is missing";
    return check;
  }
  CertStack untrusted(CMS_get1_certs(cms.get()));
  // The context keeps pointers to the store, the signer and the untrusted stack, so it is declared
  // after them and destroyed first.
  StoreContext context(X509_STORE_CTX_new());
  if (!context || X509_STORE_CTX_init(context.get(), store.get(), signer, untrusted.get()) != 1) {
    check.failure = OpenSslError("the chain cannot be checked");
    return check;
  }
  if (X509_verify_cert(context.get()) != 1) {
    check.failure = std::string("the chain does not lead to the trust anchor: ") +
                    X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()));
    ERR_clear_error();
    return check;
  }
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context.get());
  // The chain starts with the signer, so index 0 gets the stricter rule and the certificates above
  // it the rule for authorities.
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    X509* cert = sk_X509_value(chain, i);
    if (!HasCodeSigningPurpose(cert, i == 0)) {
      check.failure = "\"" + CommonName(cert) + "\" is not for code signing";
      // Names of certificates that already passed are dropped: if the third one fails, two are in
      // the list by now.
      check.chain.clear();
      return check;
    }
    check.chain.push_back(CommonName(cert));
  }
  check.verified = true;
  return check;
}

}  // namespace platform
