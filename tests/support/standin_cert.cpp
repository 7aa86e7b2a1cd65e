/*
 * Builds a self-signed EC P-256 certificate and key with OpenSSL and writes both as PEM. Each
 * OpenSSL resource sits in a unique_ptr with its own free function. Each failed step becomes an
 * exception, which make_test_cert catches once and reports as a non-fatal test failure while still
 * returning the paths.
 */
#include "support/standin_cert.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace zelqo::test {

namespace {

// Deleter that calls the given free function, so each OpenSSL object or FILE is released when its
// unique_ptr leaves scope, also while an exception unwinds.
template <auto F>
struct Free {
  template <class T>
  void operator()(T* p) const { F(p); }
};

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

void add_ext(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are the same certificate, since it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free<X509_EXTENSION_free>> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  check(ext != nullptr, "extension");
  check(X509_add_ext(cert, ext.get(), -1) == 1, "add extension");
}

void write_pem(const std::filesystem::path& p, auto&& writer) {
  std::unique_ptr<FILE, Free<std::fclose>> f(std::fopen(p.c_str(), "wb"));
  check(f != nullptr, "open output");
  check(writer(f.get()) == 1, "write PEM");
}

}  // namespace

TestCert make_test_cert(const std::filesystem::path& dir, const std::string& stem) {
  TestCert out{dir / (stem + ".crt"), dir / (stem + ".key")};
  try {
    std::filesystem::create_directories(dir);
    std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(key != nullptr, "key");
    std::unique_ptr<X509, Free<X509_free>> cert(X509_new());
    check(cert != nullptr, "certificate");
    // Version value 2 means X.509 v3, which is needed for the extensions added below.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the 128-bit serial positive when it is read as a DER integer.
    serial[0] &= 0x7f;
    std::unique_ptr<BIGNUM, Free<BN_free>> bn(BN_bin2bn(serial, sizeof serial, nullptr));
    BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
    // Starting an hour earlier keeps the certificate valid on a client whose clock runs a little
    // behind.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test stand-in"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    // CA:TRUE with keyCertSign lets a client that loads this file as its CA file accept the same
    // certificate when the server presents it.
    add_ext(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
    add_ext(cert.get(), NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), NID_subject_key_identifier, "hash");
    add_ext(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign");
    write_pem(out.key, [&](FILE* f) {
      return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    write_pem(out.cert, [&](FILE* f) { return PEM_write_X509(f, cert.get()); });
  } catch (const std::exception& e) {
    // ADD_FAILURE is non-fatal, so the caller still gets both paths, which may then point at
    // missing or partly written files.
    ADD_FAILURE() << e.what();
  }
  return out;
}

}  // namespace zelqo::test
