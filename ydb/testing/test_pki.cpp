/*
 * Makes RSA keys and certificates with OpenSSL and returns them as PEM text, and checks PS256
 * signatures. OpenSSL objects stay inside the functions here, held by owning pointers that free
 * them on every return or throw; only strings and errors leave. Certificates go through one
 * builder, which makes a self-signed CA when no issuer is given and a server certificate
 * otherwise.
 */
#include "ydb/testing/test_pki.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/json.hpp>
#include <memory>
#include <stdexcept>

#include "base/base64.h"
#include "ydb/jwt.h"

namespace ydb::testing {
namespace {

// The free function is a template argument, so the deleter has no state and each pointer type
// below always calls the right one.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // This yields a pointer into the BIO's own buffer, without a terminating zero, so the text is
  // copied by length before the BIO is freed.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string privatePem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // The null cipher and password arguments leave the key unencrypted.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(bio.get());
}

std::string certPem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return bioText(bio.get());
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells OpenSSL which certificates an extension value may refer to; for a
  // self-signed certificate, issuer and subject are the same object.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("bad certificate extension");
  // The certificate takes its own copy, so the extension is still freed here; -1 appends it at the
  // end.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509Ptr makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  X509Ptr cert(X509_new());
  // X.509 versions count from zero: 2 means v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Validity starts an hour in the past, so a slightly slow clock does not reject the certificate,
  // and ends 24 hours from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // Without an issuer the certificate signs itself. Its subject name must be filled in by now,
  // because the next line copies it as the issuer name.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (!issuer) {
    addExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    addExtension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
  }
  // Signing comes last, since the signature covers every field and extension set above.
  X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

}  // namespace

RsaKeyPair GenerateRsaKey(int bits) {
  Pkey key(EVP_RSA_gen(static_cast<unsigned>(bits)));
  if (!key) throw std::runtime_error("RSA key generation failed");
  Bio pub(BIO_new(BIO_s_mem()));
  PEM_write_bio_PUBKEY(pub.get(), key.get());
  return {privatePem(key.get()), bioText(pub.get())};
}

base::Error VerifyPs256(const std::string& jwt, const std::string& public_pem) {
  auto dot = jwt.rfind('.');
  if (dot == std::string::npos) return base::Errorf("not a JWT");
  auto signature = base::Base64Decode(jwt.substr(dot + 1));
  if (!signature) return base::Errorf("the JWT's signature is not base64url");
  // This BIO reads the caller's string in place and does not copy it.
  Bio bio(BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size())));
  Pkey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return base::Errorf("bad public key");
  MdCtx md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // The init call fills pctx, which the two calls after it need, so the order matters. The digest
  // context owns pctx, so it is not freed separately.
  if (EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) != 1) {
    return base::Errorf("verifier setup failed");
  }
  // The position of the last dot serves as the length of the signed text: for "a.b.c" it is 3,
  // which covers "a.b".
  if (EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature->data()),
                       signature->size(), reinterpret_cast<const unsigned char*>(jwt.data()),
                       dot) != 1) {
    return base::Errorf("PS256 signature does not verify");
  }
  return {};
}

std::string KeyFileJson(const std::string& key_id, const std::string& account_id,
                        const RsaKeyPair& key) {
  // A line of plain text precedes the PEM block in the private key, so a reader of this file has
  // to look for the BEGIN marker instead of expecting it at the start.
  return boost::json::serialize(boost::json::object{
      {"id", key_id},
      {"service_account_id", account_id},
      {"created_at", "2026-01-01T00:00:00Z"},
      {"key_algorithm", "RSA_2048"},
      {"public_key", key.public_pem},
      {"private_key", "PLEASE DO NOT REMOVE THIS LINE! Test key.\n" + key.private_pem}});
}

// The CA's private key is dropped on return, so nothing else can be signed by this CA later. The
// two serials differ because a serial must be unique per issuer.
TestCa MakeTestCa() {
  Pkey ca_key(EVP_RSA_gen(2048));
  Pkey server_key(EVP_RSA_gen(2048));
  X509Ptr ca = makeCert(ca_key.get(), "ydb test CA", nullptr, nullptr, 1);
  X509Ptr server = makeCert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2);
  return {certPem(ca.get()), certPem(server.get()), privatePem(server_key.get())};
}

}  // namespace ydb::testing
