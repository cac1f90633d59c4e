/*
 * Decides whether a server's certificate chain is accepted, and under which rule. evaluate_tls
 * takes the outcome of a probe and tries the web roots, the system roots and then the user's
 * pinned fingerprint, giving a TlsPeer or an error that explains the refusal. strict_verifier
 * turns that peer into the rule strict_accepts applies to a chain. Chains travel as DER bytes with
 * the server's own certificate first, and verify_with_roots parses them again on each call. The
 * two root stores are shared by these checks and built on first use.
 */
#include "base/text.hpp"
#include "engines/tls_roots.hpp"

#include <boost/asio/ip/address.hpp>
#include <cstdlib>
#include <filesystem>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <spdlog/spdlog.h>

namespace lanternix::engines {

namespace {

// Debian's copy of Mozilla's list of publicly trusted roots, one certificate per file.
constexpr const char* public_roots_dir = "/usr/share/ca-certificates/mozilla";

// A folder that cannot be opened gives an empty range through the error code instead of an
// exception, so the store simply gains nothing from it.
void add_pem_dir(RootStore& roots, const std::filesystem::path& dir) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    // This test follows symbolic links, so a folder of links to certificate files works as well.
    if (entry.is_regular_file(error)) {
      roots.add_pem_file(entry.path().c_str());
    }
  }
}

// A variable that is set but empty counts as unset.
const char* env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// d2i_X509 moves the pointer it is given, hence the local copy. The result is null when the bytes
// do not parse.
X509Ptr parse_der(const DerCert& der) {
  const unsigned char* data = der.data();
  return X509Ptr(d2i_X509(nullptr, &data, static_cast<long>(der.size())));
}

bool valid_dns_name(std::string_view name) {
  // One trailing dot marks a fully qualified name and is not part of the length or label checks.
  if (name.ends_with('.')) {
    name.remove_suffix(1);
  }
  if (name.empty() || name.size() > 253) {
    return false;
  }
  std::size_t start = 0;
  // With `<=` a name that still ends in a dot gets one more round and fails on its empty label:
  // "a.." is cut to "a.", whose second label starts at 2, the end of the name.
  while (start <= name.size()) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    const std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (const char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
      if (!ok) {
        return false;
      }
    }
    start = dot + 1;
  }
  return true;
}

} // namespace

RootStore::RootStore() : store_(X509_STORE_new()) {}
RootStore::~RootStore() {
  X509_STORE_free(store_);
}

void RootStore::add_pem_file(const char* path) {
  BIO* bio = BIO_new_file(path, "r");
  if (bio == nullptr) {
    return;
  }
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // The store takes its own reference to the certificate, so ours is released below whether or
    // not the add succeeded.
    if (X509_STORE_add_cert(store_, cert) == 1) {
      ++count_;
    }
    X509_free(cert);
  }
  // The loop ends through a failed read, even at a normal end of file, and that leaves an entry in
  // the thread's OpenSSL error queue that a later call could mistake for its own.
  ERR_clear_error();
  BIO_free(bio);
}

// The static is initialised once even when threads race for the first call. The store is
// deliberately never deleted, so the reference stays valid during process exit too.
const RootStore& web_roots() {
  static const RootStore* roots = [] {
    auto* built = new RootStore();
    add_pem_dir(*built, public_roots_dir);
    return built;
  }();
  return *roots;
}

std::optional<EngineError> missing_roots_error(const RootStore& web, const RootStore& system) {
  if (web.size() > 0 || system.size() > 0) {
    return std::nullopt;
  }
  return connect_error(std::string("no trusted root certificates could be read (") +
                       public_roots_dir +
                       " is empty or unreadable): install the ca-certificates package");
}

// Adds the machine's own certificate file and folder to the public roots, so a company root
// installed there counts here but not in web_roots. The environment variables that OpenSSL defines
// for both paths are read on the first call only; later changes have no effect.
const RootStore& system_roots() {
  static const RootStore* roots = [] {
    auto* built = new RootStore();
    add_pem_dir(*built, public_roots_dir);
    built->add_pem_file(env_or(X509_get_default_cert_file_env(), X509_get_default_cert_file()));
    add_pem_dir(*built, env_or(X509_get_default_cert_dir_env(), X509_get_default_cert_dir()));
    return built;
  }();
  return *roots;
}

// SHA-256 of the DER bytes as 64 lower-case hex digits without separators, the same form
// normalize_pin produces, so that the two can be compared as strings.
std::string cert_fingerprint(std::span<const unsigned char> der) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 0x0F];
  }
  return text;
}

EngineResult<TlsServerName> tls_server_name(std::string_view host) {
  // An IPv6 host may come in URL form: "[::1]" becomes "::1", which make_address can parse.
  while (host.starts_with('[')) {
    host.remove_prefix(1);
  }
  while (host.ends_with(']')) {
    host.remove_suffix(1);
  }
  boost::system::error_code error;
  boost::asio::ip::make_address(std::string(host), error);
  if (!error) {
    return TlsServerName{std::string(host), true};
  }
  if (!valid_dns_name(host)) {
    return std::unexpected(
        connect_error("invalid TLS server name " + std::string(host) + ": invalid dns name"));
  }
  return TlsServerName{std::string(host), false};
}

bool verify_with_roots(const RootStore& roots, const CertChain& chain, const TlsServerName& name) {
  if (chain.empty() || roots.size() == 0) {
    return false;
  }
  X509Ptr leaf = parse_der(chain.front());
  if (!leaf) {
    return false;
  }
  // These certificates come from the server and only help to build a path; trust comes from the
  // root store alone. One that does not parse is left out, and verification fails later if the
  // path needed it.
  STACK_OF(X509)* intermediates = sk_X509_new_null();
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (X509Ptr cert = parse_der(chain[i])) {
      // release() hands ownership to the stack, which frees its certificates in sk_X509_pop_free
      // below.
      sk_X509_push(intermediates, cert.release());
    }
  }
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  bool valid = false;
  if (context != nullptr &&
      X509_STORE_CTX_init(context, roots.store(), leaf.get(), intermediates) == 1) {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context);
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    // Like the web PKI: the name must be among the subject alternative names.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    const bool named =
        name.is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.text.c_str()) == 1
                   : X509_VERIFY_PARAM_set1_host(param, name.text.data(), name.text.size()) == 1;
    // A name that could not be set must fail here, since OpenSSL would otherwise verify the chain
    // without comparing any name.
    valid = named && X509_verify_cert(context) == 1;
  }
  // The context borrows the leaf and the stack, so it goes first.
  X509_STORE_CTX_free(context);
  sk_X509_pop_free(intermediates, X509_free);
  ERR_clear_error();
  return valid;
}

std::string normalize_pin(std::string_view pin) {
  pin = base::trim(pin);
  // The prefix has to go before the filter below, which would keep its "a256" as hex digits.
  if (pin.starts_with("sha256:") || pin.starts_with("SHA256:")) {
    pin.remove_prefix(7);
  }
  std::string hex;
  // Anything but hex digits is dropped, so "AB:CD ef" and "abcdef" are the same pin. Text without
  // hex digits gives an empty pin.
  for (const char c : pin) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) {
      hex += c;
    } else if (c >= 'A' && c <= 'F') {
      hex += static_cast<char>(c - 'A' + 'a');
    }
  }
  return hex;
}

EngineResult<std::optional<TlsPeer>> evaluate_tls(const ConnParams& params,
                                                  const TlsOutcome& outcome) {
  if (const auto* plain = std::get_if<TlsPlain>(&outcome)) {
    spdlog::debug("no TLS host={} port={} reason={}", params.host, params.port, plain->reason);
    if (params.tls_mode == TlsMode::Require) {
      return std::unexpected(tls_required_error());
    }
    return std::nullopt;
  }
  const CertChain& chain = std::get<TlsHandshake>(outcome).chain;
  // A handshake outcome must carry at least one certificate, as front() needs it.
  const std::string fingerprint = cert_fingerprint(chain.front());
  auto name = tls_server_name(server_name(params));
  if (!name) {
    return std::unexpected(name.error());
  }
  // Roots come before the pin: a chain they accept is reported as "ca" whatever pin is set.
  if (verify_with_roots(web_roots(), chain, *name) ||
      verify_with_roots(system_roots(), chain, *name)) {
    return TlsPeer{fingerprint, "ca"};
  }
  if (params.pinned_cert) {
    const std::string pin = normalize_pin(*params.pinned_cert);
    if (pin == fingerprint) {
      return TlsPeer{fingerprint, "pinned"};
    }
    // A pin that normalizes to nothing is treated as no pin and falls through to the errors below;
    // any other mismatch is reported as a changed certificate.
    if (!pin.empty()) {
      return std::unexpected(cert_changed_error(pin, fingerprint));
    }
  }
  // Checked after the pin, so a pinned server still works on a machine without any roots.
  if (auto missing = missing_roots_error(web_roots(), system_roots())) {
    return std::unexpected(std::move(*missing));
  }
  const CertSubject subject = cert_subject(chain.front());
  return std::unexpected(cert_unknown_error(fingerprint, subject.subject, subject.self_signed));
}

bool strict_accepts(const StrictVerifier& verifier, const CertChain& chain) {
  if (chain.empty()) {
    return false;
  }
  // A matching fingerprint is enough by itself: neither the name nor the path is checked.
  if (verifier.pinned && cert_fingerprint(chain.front()) == *verifier.pinned) {
    return true;
  }
  return verify_with_roots(system_roots(), chain, verifier.name);
}

EngineResult<StrictVerifier> strict_verifier(const ConnParams& params,
                                             const std::optional<TlsPeer>& peer) {
  auto name = tls_server_name(server_name(params));
  if (!name) {
    return std::unexpected(name.error());
  }
  StrictVerifier verifier{*name, std::nullopt};
  // The fingerprint is carried over only when the pin was what made the peer acceptable. A "ca"
  // peer has to pass the root check again.
  if (peer && peer->verified == "pinned") {
    verifier.pinned = peer->fingerprint;
  }
  return verifier;
}

CertChain ssl_peer_chain(const ssl_st* ssl) {
  CertChain chain;
  if (ssl == nullptr) {
    return chain;
  }
  // The stack still belongs to the SSL object and must not be freed here. On the client side it
  // starts with the server's own certificate, the order the other functions expect.
  STACK_OF(X509)* certs = SSL_get_peer_cert_chain(ssl);
  for (int i = 0; certs != nullptr && i < sk_X509_num(certs); ++i) {
    // With a null pointer i2d_X509 allocates the buffer itself, which is why it is freed after the
    // copy.
    unsigned char* der = nullptr;
    const int length = i2d_X509(sk_X509_value(certs, i), &der);
    if (length > 0) {
      chain.emplace_back(der, der + length);
      OPENSSL_free(der);
    }
  }
  return chain;
}

TlsInfo tls_info(const std::optional<TlsPeer>& peer) {
  if (!peer) {
    return tls_none();
  }
  return TlsInfo{true, peer->fingerprint, peer->verified};
}

TlsInfo tls_none() {
  return TlsInfo{false, std::nullopt, "none"};
}

boost::json::object tls_info_json(const TlsInfo& info) {
  boost::json::object json;
  json["encrypted"] = info.encrypted;
  // Without TLS the key is still present, with a JSON null.
  json["fingerprint"] = info.fingerprint ? boost::json::value(*info.fingerprint) : nullptr;
  json["verified"] = info.verified;
  return json;
}

} // namespace lanternix::engines
