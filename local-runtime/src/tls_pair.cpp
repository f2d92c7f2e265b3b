/*
 * Builds key and certificate in memory and returns both as PEM text, without touching a file. The
 * certificate is filled in field by field, signed with its own key once complete, and then written
 * out through memory BIOs. Owned frees each OpenSSL object on every return path.
 */
#include "local-runtime/src/tls_pair.h"

#include <memory>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace nolt_local {
namespace {

template <typename T, void (*F)(T*)>
using Owned = std::unique_ptr<T, decltype([](T* p) { F(p); })>;

constexpr long kDay = 86400;
constexpr long kValidDays = 3650;

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // BIO_get_mem_data lends a pointer into the BIO's own buffer, so the text is copied before the
  // BIO is freed.
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace

nolt::Result<TlsPair> generate_localhost_tls_pair() {
  auto failed = [] { return nolt::fail("generate ClickHouse TLS certificate"); };
  Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
  Owned<X509, X509_free> cert(X509_new());
  if (!key || !cert) return failed();
  // A random positive serial, so that certificates of different launches never share one.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return failed();
  // Clearing the top bit keeps the serial within 16 bytes in DER, which would otherwise need a
  // leading zero byte: a first byte of 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  Owned<BIGNUM, BN_free> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()))) return failed();
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kDay) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert.get()), kValidDays, 0, nullptr)) {
    return failed();
  }
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equals subject in a self-signed certificate; the name is copied, so its entry must be
  // added before.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  Owned<X509_EXTENSION, X509_EXTENSION_free> san(
      X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost"));
  if (!san || !X509_add_ext(cert.get(), san.get(), -1)) return failed();
  // The signature covers all fields and extensions, so nothing may be changed after it.
  if (!X509_sign(cert.get(), key.get(), EVP_sha256())) return failed();

  Owned<BIO, BIO_free_all> cert_bio(BIO_new(BIO_s_mem()));
  Owned<BIO, BIO_free_all> key_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || !key_bio || !PEM_write_bio_X509(cert_bio.get(), cert.get()) ||
      !PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
    return failed();
  }
  return TlsPair{bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

}  // namespace nolt_local
