/*
 * Builds X.509 certificates in memory and hands them out as PEM text. A Profile says what goes
 * into a certificate and an Issuer says who signs it; make_certificate turns the two into a fresh
 * key and a signed certificate. The authority is kept as PEM too, so issuing a server certificate
 * parses it again and passes the parsed objects on as the Issuer. Failures come back as strings
 * that carry OpenSSL's queued error.
 */
#include "testing/harness/test_ca.hpp"

#include <memory>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <string_view>
#include <vector>

namespace lanternix::testing {

namespace {

// The free function is a template argument, so the deleter has no state and each alias below
// differs only in the function it calls.
template <auto Free> struct Deleter {
  template <class T> void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BN_free>>;

// Call this right after the failing OpenSSL call: it reports the oldest queued error, then empties
// the queue so that a later failure does not pick up a leftover. With an empty queue the text is
// just `what`.
std::string openssl_failure(std::string_view what) {
  std::string text(what);
  if (unsigned long code = ERR_get_error(); code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  ERR_clear_error();
  return text;
}

// 30 days is 2,592,000 seconds, counted from the moment of creation rather than from notBefore.
constexpr long validity_seconds = 30L * 24 * 3600;

// Borrowed pointers: whoever fills this in keeps both objects alive until make_certificate
// returns. Set both or neither, since the names come from cert and the signature from key.
struct Issuer {
  X509* cert = nullptr; // none: the certificate signs itself
  EVP_PKEY* key = nullptr;
};

// Extensions are pairs of an OpenSSL NID and a value in OpenSSL's configuration syntax, added in
// the order listed.
struct Profile {
  std::string common_name;
  std::string organization;
  std::vector<std::pair<int, std::string>> extensions;
};

// The subject key identifier is needed here because the certificates this authority signs copy it
// into their authority key identifier.
Profile ca_profile(const std::string& common_name) {
  return {common_name,
          "Lanternix Tests",
          {{NID_basic_constraints, "critical,CA:TRUE"},
           {NID_key_usage, "critical,keyCertSign,cRLSign"},
           {NID_subject_key_identifier, "hash"}}};
}

Profile server_profile(const std::string& common_name, bool self_signed,
                       const std::string& alt_names = default_alt_names) {
  Profile profile{common_name,
                  self_signed ? "Lanternix Tests Self-Signed" : "Lanternix Tests",
                  {{NID_basic_constraints, "critical,CA:FALSE"},
                   {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                   {NID_ext_key_usage, "serverAuth"},
                   {NID_subject_alt_name, alt_names},
                   {NID_subject_key_identifier, "hash"}}};
  // "keyid:always" makes the extension fail if the issuer has no key identifier to copy. A
  // self-signed certificate has no separate issuer to point at, so it goes without.
  if (!self_signed) {
    profile.extensions.emplace_back(NID_authority_key_identifier, "keyid:always");
  }
  return profile;
}

// At most 127 random bits fit a positive 16-byte integer. BN_to_ASN1_INTEGER writes into the
// serial the certificate already owns, so nothing has to be attached afterwards.
std::expected<void, std::string> set_random_serial(X509* cert) {
  Bignum serial(BN_new());
  if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) == nullptr) {
    return std::unexpected(openssl_failure("certificate serial"));
  }
  return {};
}

std::expected<void, std::string> set_names(X509* cert, const Profile& profile, Issuer issuer) {
  X509_NAME* name = X509_get_subject_name(cert);
  auto add = [&](const char* field, const std::string& value) {
    // The first -1 lets OpenSSL measure the C string, the second appends the entry, and the final
    // 0 starts a new name component. O therefore comes before CN.
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                      0) == 1;
  };
  if (!add("O", profile.organization) || !add("CN", profile.common_name)) {
    return std::unexpected(openssl_failure("certificate name"));
  }
  // Setting the issuer copies the name, so a self-signed certificate must have its own subject
  // filled in by now.
  X509_NAME* issuer_name = issuer.cert ? X509_get_subject_name(issuer.cert) : name;
  if (X509_set_issuer_name(cert, issuer_name) != 1) {
    return std::unexpected(openssl_failure("certificate issuer"));
  }
  return {};
}

std::expected<void, std::string> add_extensions(X509* cert, const Profile& profile, Issuer issuer) {
  X509V3_CTX context;
  // The context supplies the certificates that values refer to: "hash" digests the subject's
  // public key and "keyid" reads the issuer's identifier. The public key must therefore be set
  // before this runs.
  X509V3_set_ctx(&context, issuer.cert ? issuer.cert : cert, cert, nullptr, nullptr, 0);
  for (const auto& [nid, value] : profile.extensions) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (extension == nullptr) {
      return std::unexpected(openssl_failure("certificate extension " + value));
    }
    // X509_add_ext stores a copy, so the extension made here is freed whether or not adding it
    // worked.
    int added = X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
    if (added != 1) {
      return std::unexpected(openssl_failure("certificate extension " + value));
    }
  }
  return {};
}

std::expected<std::string, std::string> to_pem(const auto& write) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) {
    return std::unexpected(openssl_failure("PEM encoding"));
  }
  // The pointer leads into the BIO's own buffer, so the text is copied out before the BIO is freed
  // on return.
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// The signature covers all the other fields, so signing comes last. An empty Issuer makes the new
// key sign its own certificate; the returned key is the new one in both cases, not the signer's.
std::expected<CertifiedKey, std::string> make_certificate(const Profile& profile, Issuer issuer) {
  Key key(EVP_EC_gen("P-256"));
  Cert cert(X509_new());
  if (!key || !cert) {
    return std::unexpected(openssl_failure("key generation"));
  }
  EVP_PKEY* signer = issuer.key ? issuer.key : key.get();
  // Validity starts an hour in the past, so a peer whose clock runs slightly behind still accepts
  // the certificate.
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), validity_seconds) == nullptr ||
      X509_set_pubkey(cert.get(), key.get()) != 1) {
    return std::unexpected(openssl_failure("certificate fields"));
  }
  if (auto serial = set_random_serial(cert.get()); !serial) {
    return std::unexpected(serial.error());
  }
  if (auto named = set_names(cert.get(), profile, issuer); !named) {
    return std::unexpected(named.error());
  }
  if (auto added = add_extensions(cert.get(), profile, issuer); !added) {
    return std::unexpected(added.error());
  }
  // X509_sign returns the signature's length, so zero is the failure value here, unlike the calls
  // compared with 1.
  if (X509_sign(cert.get(), signer, EVP_sha256()) == 0) {
    return std::unexpected(openssl_failure("certificate signature"));
  }
  auto cert_pem = to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
  auto key_pem = to_pem([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (!cert_pem || !key_pem) {
    return std::unexpected(cert_pem ? key_pem.error() : cert_pem.error());
  }
  return CertifiedKey{std::move(*cert_pem), std::move(*key_pem)};
}

// The BIO reads the string's memory without copying it, so `text` must outlive the BIO; do not
// pass a temporary.
Bio memory_bio(const std::string& text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

} // namespace

std::expected<TestCa, std::string> TestCa::create(const std::string& common_name) {
  auto ca = make_certificate(ca_profile(common_name), {});
  if (!ca) {
    return std::unexpected(ca.error());
  }
  return TestCa(std::move(*ca));
}

std::expected<CertifiedKey, std::string>
TestCa::issue_server_cert(const std::string& common_name, const std::string& alt_names) const {
  Bio cert_bio = memory_bio(ca_.cert_pem);
  Bio key_bio = memory_bio(ca_.key_pem);
  Cert cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  Key key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!cert || !key) {
    return std::unexpected(openssl_failure("reading the test CA"));
  }
  // cert and key stay owned by this function, which keeps the borrowed pointers valid throughout
  // the call.
  return make_certificate(server_profile(common_name, false, alt_names), {cert.get(), key.get()});
}

std::expected<CertifiedKey, std::string> make_self_signed_cert(const std::string& common_name) {
  return make_certificate(server_profile(common_name, true), {});
}

std::expected<std::string, std::string> certificate_der(const std::string& cert_pem) {
  Bio bio = memory_bio(cert_pem);
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) {
    return std::unexpected(openssl_failure("reading the certificate"));
  }
  // Starting from null makes i2d_X509 allocate the buffer itself, which is why it is released with
  // OPENSSL_free after the copy.
  unsigned char* der = nullptr;
  int length = i2d_X509(cert.get(), &der);
  if (length <= 0) {
    return std::unexpected(openssl_failure("encoding the certificate"));
  }
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

} // namespace lanternix::testing
