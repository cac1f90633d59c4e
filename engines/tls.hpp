// TLS of the engine connections: the probe that asks a server whether it speaks TLS, the trust
// decision on the chain it presents, the client configurations and the TLS report.
//
// Before any real client opens, `tls_probe` reaches a TLS handshake over the server's own wire
// (PostgreSQL SSLRequest, the MySQL greeting, a direct handshake, or a plain-text check first),
// captures the chain without judging it and hands it to `evaluate_tls`. That answers no peer
// (run without TLS), a `TlsPeer` (the certificate a root store or the pin vouches for), or the
// error the connect fails with. The probe never sends credentials or queries.
//
// The real client then has to present a certificate that `strict_accepts` accepts for that peer
// before credentials leave: `tls_setup` builds such a configuration for our own clients, and the
// SQL drivers check the same rule themselves (engines/sql).
#pragma once

#include "engines/engine_params.hpp"
#include "engines/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct ssl_st;

namespace lanternix::engines {

// Records

using DerCert = std::vector<unsigned char>;
using CertChain = std::vector<DerCert>; // leaf first

// How the probe reaches a TLS handshake, chosen per engine.
enum class TlsWire : std::uint8_t {
  SslRequest = 0,     // PostgreSQL: SSLRequest and its one-byte answer
  MysqlHandshake = 1, // MySQL: the greeting's CLIENT_SSL flag, then the SSL request packet
  Direct = 2,         // the handshake at once
  RedisPing = 3,      // a plain-text "PING" first, then as Direct
  HttpHead = 4,       // a plain-text HTTP HEAD first, then as Direct
};

// The trusted peer of a connection.
struct TlsPeer {
  std::string fingerprint; // SHA-256 of the leaf's DER, 64 lower-case hex digits
  std::string verified;    // "ca" or "pinned"

  bool operator==(const TlsPeer&) const = default;
};

// The TLS report the user sees in the server information.
struct TlsInfo {
  bool encrypted = false;
  std::optional<std::string> fingerprint;
  std::string verified = "none"; // "ca", "pinned" or "none"

  bool operator==(const TlsInfo&) const = default;
};

// What a preflight met: a presented chain, or a server without TLS and why.
struct TlsHandshake {
  CertChain chain; // never empty
};
struct TlsPlain {
  std::string reason;
};
using TlsOutcome = std::variant<TlsHandshake, TlsPlain>;

// Probe and preflight

// No peer, the trusted peer, or the error the connect fails with. `Disable` touches no network.
boost::asio::awaitable<EngineResult<std::optional<TlsPeer>>> tls_probe(const ConnParams& params,
                                                                       TlsWire wire);

// As `tls_probe`, with the DER of the trusted leaf beside the peer (empty without one), for a
// driver that can only be told which certificate to expect.
struct ProbedTls {
  std::optional<TlsPeer> peer;
  DerCert leaf;
};
boost::asio::awaitable<EngineResult<ProbedTls>> tls_probe_leaf(const ConnParams& params,
                                                               TlsWire wire);

// One TCP connection, the wire's exchange and one capturing handshake. On the direct wire a
// server that leaves the client hello unanswered for a few seconds counts as one without TLS.
boost::asio::awaitable<EngineResult<TlsOutcome>> tls_preflight(const ConnParams& params,
                                                               TlsWire wire);

// Trust

// A TLS server name: an IP address (no SNI is sent) or a DNS name.
struct TlsServerName {
  std::string text; // without brackets
  bool is_ip = false;
};

// SHA-256 of one certificate's DER bytes as 64 lower-case hex digits.
std::string cert_fingerprint(std::span<const unsigned char> der);

// Brackets removed; an IP literal or a valid DNS name, else Connect
// "invalid TLS server name {}: {}".
EngineResult<TlsServerName> tls_server_name(std::string_view host);

// A set of trust anchors, built once per process.
class RootStore;
// A fixed list of public web CA roots (Mozilla's list as the distribution ships it).
const RootStore& web_roots();
// `web_roots` plus the operating system's trust store.
const RootStore& system_roots();

// Whether the chain verifies for a TLS server against the store for that name, now.
bool verify_with_roots(const RootStore& roots, const CertChain& chain, const TlsServerName& name);

// The pin as 0-9a-f only: trimmed, one "sha256:"/"SHA256:" prefix dropped, other characters
// removed, lower-cased. Empty means no pin.
std::string normalize_pin(std::string_view pin);

struct CertSubject {
  std::string subject; // "CN=…, O=…", "(no subject)" or "(unparsable certificate)"
  bool self_signed = false;
};
CertSubject cert_subject(std::span<const unsigned char> der);

// The verdict on a preflight's outcome: plain text is no peer (TlsRequired under `Require`);
// a chain is trusted by a root store ("ca"), by the pin ("pinned"), or refused with CertChanged
// or CertUnknown.
EngineResult<std::optional<TlsPeer>> evaluate_tls(const ConnParams& params,
                                                  const TlsOutcome& outcome);

// Client configurations

// The rule a real client's certificate must pass: for a pinned peer the leaf's fingerprint
// equals the pin; otherwise the chain verifies against `system_roots` for the server's own name.
struct StrictVerifier {
  TlsServerName name;
  std::optional<std::string> pinned;
};
bool strict_accepts(const StrictVerifier& verifier, const CertChain& chain);

// The verifier for a connection's peer, or the error of its server name.
EngineResult<StrictVerifier> strict_verifier(const ConnParams& params,
                                             const std::optional<TlsPeer>& peer);

// OpenSSL's chain verification replaced by `strict_accepts` on the chain the server sent, for
// `SSL_CTX_set_cert_verify_callback`; `strict_verifier` is the `StrictVerifier`, which must
// outlive the context.
int strict_verify_callback(X509_STORE_CTX* context, void* strict_verifier);

// What a captured handshake left behind; filled by the handshake, read after it.
class CaptureVerifier {
public:
  void capture(CertChain chain);
  CertChain take();

private:
  std::mutex mutex_;
  std::optional<CertChain> chain_;
};

struct CaptureConfig {
  std::shared_ptr<boost::asio::ssl::context> context;
  std::shared_ptr<CaptureVerifier> verifier;
};
// TLS 1.2 and 1.3, no client certificate, every chain accepted and captured. The handshake
// signature is still checked, so the server must hold the leaf's key.
CaptureConfig capture_config();

struct TlsClientConfig {
  std::shared_ptr<boost::asio::ssl::context> context; // holds the verifier
  TlsServerName name;                                 // SNI unless an IP address
};
// The configuration of our own TLS clients (Redis, HTTP with ALPN "http/1.1" when `http`).
EngineResult<TlsClientConfig> tls_setup(const ConnParams& params,
                                        const std::optional<TlsPeer>& peer, bool http);

// The chain an OpenSSL connection's peer presented, leaf first (empty before the handshake).
CertChain ssl_peer_chain(const ssl_st* ssl);

// Report

TlsInfo tls_info(const std::optional<TlsPeer>& peer);
TlsInfo tls_none();
// {encrypted, fingerprint (null when absent), verified}
boost::json::object tls_info_json(const TlsInfo& info);

} // namespace lanternix::engines
