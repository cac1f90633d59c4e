// Certificates for TLS tests, made with OpenSSL in memory: a test certificate authority, server
// certificates it signs for 127.0.0.1 and localhost, and a self-signed server certificate that
// no authority vouches for. Keys are P-256; everything is PEM text.
#pragma once

#include <expected>
#include <string>

namespace lanternix::testing {

struct CertifiedKey {
  std::string cert_pem;
  std::string key_pem; // PKCS#8, unencrypted
};

// The names a test server certificate carries unless a test asks for others.
inline const std::string default_alt_names = "DNS:localhost,IP:127.0.0.1";

class TestCa {
public:
  static std::expected<TestCa, std::string>
  create(const std::string& common_name = "Lanternix Test CA");

  // What a client trusts to verify the certificates this authority signs.
  const std::string& cert_pem() const { return ca_.cert_pem; }

  // A server certificate for the subject alternative names (OpenSSL's "DNS:…,IP:…" form), valid
  // for 30 days.
  std::expected<CertifiedKey, std::string>
  issue_server_cert(const std::string& common_name = "localhost",
                    const std::string& alt_names = default_alt_names) const;

private:
  explicit TestCa(CertifiedKey ca) : ca_(std::move(ca)) {}

  CertifiedKey ca_;
};

// A server certificate for DNS:localhost and IP:127.0.0.1 signed by its own key.
std::expected<CertifiedKey, std::string>
make_self_signed_cert(const std::string& common_name = "localhost");

// The DER bytes of a PEM certificate (what fingerprints and pins are computed over).
std::expected<std::string, std::string> certificate_der(const std::string& cert_pem);

} // namespace lanternix::testing
