/*
 * Checks the harness's certificates by giving them to OpenSSL's own verifier, much as a TLS client
 * would. verify() parses a leaf and one trusted anchor from PEM, sets the expected host and
 * returns "ok" or OpenSSL's error text. The test runs it over a table of leaf, anchor and host,
 * then checks the conversion from PEM to DER.
 */
#include "testing/harness/test_ca.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

using namespace lanternix::testing;

namespace {

// The caller owns the result and must free it; it is null when the text holds no readable
// certificate. The BIO reads straight from `pem` without copying it, so it is freed before the
// function returns.
X509* read_cert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

// Verifies `leaf` for `host` (a name or an IP address) with `anchor` as the only trusted
// certificate, as a TLS client would; the answer is OpenSSL's verdict.
std::string verify(const std::string& leaf, const std::string& anchor, const std::string& host) {
  std::unique_ptr<X509, decltype(&X509_free)> cert(read_cert(leaf), X509_free);
  std::unique_ptr<X509, decltype(&X509_free)> trusted(read_cert(anchor), X509_free);
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  // Declared last and so destroyed first, while the store and the leaf it refers to still exist.
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(),
                                                                          X509_STORE_CTX_free);
  // The store takes a reference of its own, so `trusted` still releases only its own one.
  X509_STORE_add_cert(store.get(), trusted.get());
  X509_STORE_CTX_init(context.get(), store.get(), cert.get(), nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  }
  if (X509_verify_cert(context.get()) == 1) {
    return "ok";
  }
  return X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()));
}

} // namespace

TEST(TestCa, CertificatesVerifyOnlyWhereTheyShould) {
  auto ca = TestCa::create();
  auto other_ca = TestCa::create("Another Test CA");
  ASSERT_TRUE(ca && other_ca);
  auto issued = ca->issue_server_cert();
  auto self_signed = make_self_signed_cert();
  ASSERT_TRUE(issued) << issued.error();
  ASSERT_TRUE(self_signed) << self_signed.error();

  struct Case {
    const char* what;
    const std::string& leaf;
    const std::string& anchor;
    std::string host;
    std::string verdict;
  };
  // The first four rows reuse one issued leaf and change only the host or the anchor, so a
  // differing verdict comes from that change alone. The last two do the same for the self-signed
  // one.
  const Case cases[] = {
      {"issued, by IP", issued->cert_pem, ca->cert_pem(), "127.0.0.1", "ok"},
      {"issued, by name", issued->cert_pem, ca->cert_pem(), "localhost", "ok"},
      {"issued, other name", issued->cert_pem, ca->cert_pem(), "example.com", "hostname mismatch"},
      {"issued, other CA", issued->cert_pem, other_ca->cert_pem(), "127.0.0.1",
       "unable to get local issuer certificate"},
      {"self-signed, trusted as itself", self_signed->cert_pem, self_signed->cert_pem, "127.0.0.1",
       "ok"},
      {"self-signed, test CA", self_signed->cert_pem, ca->cert_pem(), "127.0.0.1",
       "self-signed certificate"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify(c.leaf, c.anchor, c.host), c.verdict) << c.what;
  }
  auto der = certificate_der(issued->cert_pem);
  ASSERT_TRUE(der) << der.error();
  EXPECT_EQ(static_cast<unsigned char>((*der)[0]), 0x30u) << "DER starts with a SEQUENCE";
  EXPECT_FALSE(certificate_der("not a certificate"));
}
