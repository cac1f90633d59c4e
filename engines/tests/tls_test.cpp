// The TLS pieces that need no server: the pre-TLS answers, the trust decision over chains made
// here, pins, subjects and server names.
#include "engines/net.hpp"
#include "engines/tls.hpp"
#include "engines/tls_roots.hpp"
#include "engines/tls_wire.hpp"
#include "testing/harness/test_ca.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace lanternix::engines {
namespace {

namespace harness = lanternix::testing;

// The harness makes PEM text, while the trust functions take the DER bytes inside it.
DerCert to_der(const std::string& pem) {
  auto der = harness::certificate_der(pem);
  EXPECT_TRUE(der.has_value());
  return DerCert(der->begin(), der->end());
}

// Gives "" when the verdict is no error, so a wrong verdict shows up as a plain text mismatch and
// not as an exception from the variant.
std::string error_text(const WireVerdict& verdict) {
  const auto* error = std::get_if<EngineError>(&verdict);
  return error == nullptr ? "" : engine_error_text(*error);
}

// The same for the verdict that the server has no TLS.
std::string no_tls_reason(const WireVerdict& verdict) {
  const auto* plain = std::get_if<NoTls>(&verdict);
  return plain == nullptr ? "" : plain->reason;
}

// The answer is a single byte. S starts the handshake and N means plain text; E is a refusal with
// a message of its own. Anything else is shown in hex without padding, so 'H' gives 0x48 and 5
// gives 0x5.
TEST(TlsWire, PostgresAnswers) {
  EXPECT_TRUE(std::holds_alternative<StartHandshake>(pg_ssl_answer('S')));
  EXPECT_EQ(no_tls_reason(pg_ssl_answer('N')), "server answered N to SSLRequest");
  EXPECT_EQ(error_text(pg_ssl_answer('E')), "connect failed: server rejected SSLRequest");
  EXPECT_EQ(error_text(pg_ssl_answer('H')), "connect failed: unexpected SSLRequest answer 0x48");
  EXPECT_EQ(error_text(pg_ssl_answer(5)), "connect failed: unexpected SSLRequest answer 0x5");
}

// The payload is 22 bytes: 7 for the protocol version and the NUL-ended server version, 13 of
// fill, 2 of capabilities. `cut` removes bytes from the end, so a cut of 1 takes away the high
// capability byte.
std::vector<unsigned char> greeting(unsigned char capabilities_high, std::size_t cut = 0) {
  std::vector<unsigned char> payload = {0x0A, '1', '0', '.', '1', '1', 0};
  payload.insert(payload.end(), 4 + 8 + 1, 0x11); // connection id, auth data, filler
  payload.push_back(0xFF);                        // capabilities, low byte
  payload.push_back(capabilities_high);           // capabilities, high byte
  payload.resize(payload.size() - cut);
  return payload;
}

// CLIENT_SSL is 0x0800, which is bit 0x08 of the high byte. 0xF7 has every bit but that one, so
// only a test of the right bit passes both lines.
TEST(TlsWire, MysqlGreetings) {
  EXPECT_TRUE(std::holds_alternative<StartHandshake>(mysql_greeting(greeting(0x08))));
  EXPECT_EQ(no_tls_reason(mysql_greeting(greeting(0xF7))), "server does not set CLIENT_SSL");
  // A greeting that ends before the high byte counts as one without the flag, not as malformed.
  EXPECT_EQ(no_tls_reason(mysql_greeting(greeting(0x08, 1))), "server does not set CLIENT_SSL");
  EXPECT_EQ(error_text(mysql_greeting({})),
            "connect failed: not a MySQL server (unknown protocol version)");
  EXPECT_EQ(error_text(mysql_greeting(std::vector<unsigned char>{0x09, 0})),
            "connect failed: not a MySQL server (unknown protocol version)");
  // The version text has no NUL to end it, so the fields after it cannot be found.
  EXPECT_EQ(error_text(mysql_greeting(std::vector<unsigned char>{0x0A, '5', '.', '7'})),
            "connect failed: bad MySQL handshake");

  // An error packet is 0xFF, a two-byte code, low byte first, then the message; 15 04 is 1045. A
  // '#' after the code starts a five-character SQL state, which must not show up in the message. A
  // server may leave the state out, so both forms have to be read.
  const std::string with_state = "\xFF\x15\x04#28000Access denied";
  const std::string without_state = "\xFF\x69\x04Host is blocked";
  const auto bytes = [](const std::string& text) {
    return std::vector<unsigned char>(text.begin(), text.end());
  };
  EXPECT_EQ(error_text(mysql_greeting(bytes(with_state))), "connect failed: Access denied");
  EXPECT_EQ(error_text(mysql_greeting(bytes(without_state))), "connect failed: Host is blocked");
  // The packet ends inside its error code; the message is then empty and nothing past the end is
  // read.
  EXPECT_EQ(error_text(mysql_greeting(std::vector<unsigned char>{0xFF, 0x01})), "connect failed: ");
}

// The length is three bytes, low byte first, and the fourth byte is the sequence number. 00 00 10
// is 0x100000, or 1048576, the largest accepted; one more is refused, so that bytes from some
// other protocol are not taken as a huge length.
TEST(TlsWire, MysqlPacketsAndLengths) {
  const std::array<unsigned char, 4> largest = {0x00, 0x00, 0x10, 0x00};
  const std::array<unsigned char, 4> beyond = {0x01, 0x00, 0x10, 0x00};
  EXPECT_EQ(mysql_payload_length(largest).value(), 1048576u);
  EXPECT_EQ(engine_error_text(mysql_payload_length(beyond).error()),
            "connect failed: not a MySQL server (bad handshake length)");
  // The first byte, 0x20, is the payload length of 32. The sequence number is 1 because the
  // server's greeting was 0. The capabilities follow, low byte first, and the 0x8A among them
  // holds the CLIENT_SSL bit, without which the server would not expect a handshake.
  const auto request = mysql_ssl_request();
  EXPECT_EQ(std::vector<unsigned char>(request.begin(), request.begin() + 13),
            (std::vector<unsigned char>{0x20, 0, 0, 1, 0x01, 0x8A, 0x08, 0, 0, 0, 0, 1, 0x2D}));
  // The remaining 23 bytes are filler, which the protocol wants as zeros.
  EXPECT_TRUE(std::all_of(request.begin() + 13, request.end(), [](auto b) { return b == 0; }));
}

// A Redis reply in plain text starts with '+' or '-', while 15 03 is the start of a TLS alert.
// HTTP is recognised only by all of "HTTP/", so four of its bytes are not enough.
TEST(TlsWire, PlainTextAnswers) {
  EXPECT_TRUE(redis_plain_answer("+PONG"));
  EXPECT_TRUE(redis_plain_answer("-NOAU"));
  EXPECT_FALSE(redis_plain_answer("\x15\x03\x01"));
  EXPECT_FALSE(redis_plain_answer(""));
  EXPECT_TRUE(http_plain_answer("HTTP/"));
  EXPECT_FALSE(http_plain_answer("HTTP"));
  // The empty line at the end completes the request; without it the server would wait for more
  // headers.
  EXPECT_EQ(http_head_request("es.example"),
            "HEAD / HTTP/1.1\r\nHost: es.example\r\nConnection: close\r\n\r\n");
}

// A bare IPv6 address gets brackets, because its own colons would otherwise run into the one
// before the port. Host names and IPv4 addresses need none.
TEST(Net, AddressTexts) {
  EXPECT_EQ(tcp_address_text("fe80::1", 5432), "[fe80::1]:5432");
  EXPECT_EQ(tcp_address_text("[::1]", 5432), "::1:5432");
  EXPECT_EQ(tcp_address_text("db.example", 3306), "db.example:3306");
  EXPECT_EQ(tcp_address_text("127.0.0.1", 1), "127.0.0.1:1");
}

// A timeout reported by the operating system must get the timeout kind and not pass as an ordinary
// connect error.
TEST(Net, TimedOutErrorsAreTimeouts) {
  EXPECT_EQ(io_error_text(boost::asio::error::timed_out).kind, EngineErrorKind::Timeout);
  EXPECT_EQ(io_error_text(boost::asio::error::connection_refused),
            connect_error("Connection refused"));
}

// A SHA-256 fingerprint is 32 bytes, or 64 hex digits. Pins may arrive with colons, capitals, a
// prefix or spaces around them, and all must become the same 64 lower-case digits before any
// comparison.
TEST(TlsTrust, PinsAreNormalised) {
  const std::string fingerprint(64, 'b');
  std::string colons = "SHA256:";
  for (int i = 0; i < 32; ++i) {
    colons += i == 0 ? "BB" : ":BB";
  }
  EXPECT_EQ(normalize_pin(colons), fingerprint);
  EXPECT_EQ(normalize_pin("  sha256:" + fingerprint + " \n"), fingerprint);
  // A pin without a single hex digit shrinks to nothing; `evaluate_tls` then acts as if none was
  // given, as a later test checks.
  EXPECT_EQ(normalize_pin(":: -- !!"), "");
  EXPECT_EQ(normalize_pin("Sha256:ab"), "a256ab"); // only the two exact prefixes are dropped
}

// Brackets around an IPv6 address are taken off. Whether the name is an address is kept with it,
// as certificates list addresses and DNS names separately.
TEST(TlsTrust, ServerNames) {
  EXPECT_EQ(tls_server_name("[::1]").value().text, "::1");
  EXPECT_TRUE(tls_server_name("127.0.0.1").value().is_ip);
  EXPECT_FALSE(tls_server_name("db.example.com").value().is_ip);
  EXPECT_EQ(engine_error_text(tls_server_name("bad name").error()),
            "connect failed: invalid TLS server name bad name: invalid dns name");
  EXPECT_FALSE(tls_server_name("wow!").has_value());
}

// No connection is made with these: `evaluate_tls` is handed a finished outcome, so the host
// matters only as the name to check and the port not at all.
ConnParams probe_params(TlsMode mode, std::optional<std::string> pin = {}) {
  ConnParams params;
  params.host = "127.0.0.1";
  params.port = 5432;
  params.tls_mode = mode;
  params.pinned_cert = std::move(pin);
  return params;
}

// The same outcome under two modes: Prefer accepts plain text and reports no peer, Require turns
// it into an error.
TEST(TlsTrust, PlainOutcomes) {
  const TlsOutcome plain = TlsPlain{"server answered N to SSLRequest"};
  EXPECT_EQ(evaluate_tls(probe_params(TlsMode::Prefer), plain).value(), std::nullopt);
  EXPECT_EQ(evaluate_tls(probe_params(TlsMode::Require), plain).error().kind,
            EngineErrorKind::TlsRequired);
}

TEST(TlsTrust, SelfSignedChainNeedsItsPin) {
  auto cert = harness::make_self_signed_cert();
  ASSERT_TRUE(cert.has_value());
  const DerCert der = to_der(cert->cert_pem);
  const std::string fingerprint = cert_fingerprint(der);
  // A handshake outcome is just the chain the server showed, here a single certificate.
  const TlsOutcome outcome = TlsHandshake{{der}};

  // The refusal carries the fingerprint, the subject and the self-signed flag. That is enough to
  // show the certificate to a user and, as the next step does, to pass its fingerprint back as the
  // pin.
  const auto unknown = evaluate_tls(probe_params(TlsMode::Prefer), outcome);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind, EngineErrorKind::CertUnknown);
  EXPECT_EQ(unknown.error().fingerprint, fingerprint);
  EXPECT_EQ(unknown.error().subject, "O=Lanternix Tests Self-Signed, CN=localhost");
  EXPECT_TRUE(unknown.error().self_signed);

  // With the matching pin the same chain is accepted, and the answer says it was the pin that
  // decided.
  const auto pinned = evaluate_tls(probe_params(TlsMode::Require, fingerprint), outcome);
  EXPECT_EQ(pinned.value(), (TlsPeer{fingerprint, "pinned"}));

  // A pin that does not match gives an error of its own, with the expected fingerprint first and
  // the one seen second, rather than "unknown certificate".
  const auto changed = evaluate_tls(probe_params(TlsMode::Require, std::string(64, 'c')), outcome);
  EXPECT_EQ(changed.error(), cert_changed_error(std::string(64, 'c'), fingerprint));

  // This pin normalises to nothing, so the certificate is unknown and not changed.
  const auto punctuation = evaluate_tls(probe_params(TlsMode::Prefer, "::"), outcome);
  EXPECT_EQ(punctuation.error().kind, EngineErrorKind::CertUnknown);

  // An invalid name is a connect error even though the chain alone would give "unknown
  // certificate", so the name is settled before trust.
  ConnParams badly_named = probe_params(TlsMode::Prefer);
  badly_named.tls_name = "a b";
  EXPECT_EQ(evaluate_tls(badly_named, outcome).error().kind, EngineErrorKind::Connect);
}

TEST(TlsTrust, RootsVouchForTheNameTheyCertify) {
  auto ca = harness::TestCa::create();
  ASSERT_TRUE(ca.has_value());
  auto server = ca->issue_server_cert();
  ASSERT_TRUE(server.has_value());
  RootStore roots;
  const std::string dir = ::testing::TempDir();
  const std::string path = dir + "/lanternix-tls-test-ca.pem";
  {
    std::FILE* file = std::fopen(path.c_str(), "w");
    std::fputs(ca->cert_pem().c_str(), file);
    std::fclose(file);
  }
  // The store must have read the root by the time this returns: the file is removed on the next
  // line, and the checks below still need the root.
  roots.add_pem_file(path.c_str());
  std::remove(path.c_str());
  const CertChain chain = {to_der(server->cert_pem)};
  // The certificate is valid for a DNS name and for an address, so both kinds of name are matched.
  EXPECT_TRUE(verify_with_roots(roots, chain, tls_server_name("localhost").value()));
  EXPECT_TRUE(verify_with_roots(roots, chain, tls_server_name("127.0.0.1").value()));
  // A known root is not enough when the name is wrong, nor is the right name without a root. An
  // empty chain is refused and does not pass for want of anything to check.
  EXPECT_FALSE(verify_with_roots(roots, chain, tls_server_name("other.example").value()));
  EXPECT_FALSE(verify_with_roots(RootStore(), chain, tls_server_name("localhost").value()));
  EXPECT_FALSE(verify_with_roots(roots, {}, tls_server_name("localhost").value()));

  // The strict rule of the real clients: the pin, else roots and the server's own name.
  const StrictVerifier pinned{tls_server_name("other.example").value(),
                              cert_fingerprint(chain.front())};
  // The certificate does not cover other.example, so only the pin can explain that it is accepted.
  EXPECT_TRUE(strict_accepts(pinned, chain));
  EXPECT_FALSE(
      strict_accepts({tls_server_name("other.example").value(), std::string(64, 'd')}, chain));
}

// If no root could be loaded, every public certificate would look unknown. That has to be reported
// as a problem of this machine, with the package to install named in the text, and not as a doubt
// about the server.
TEST(TlsTrust, NoRootsAtAllIsAConnectErrorNotAnUnknownCertificate) {
  auto missing = missing_roots_error(RootStore(), RootStore());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->kind, EngineErrorKind::Connect);
  EXPECT_NE(engine_error_text(*missing).find("ca-certificates"), std::string::npos)
      << engine_error_text(*missing);
  // One store with a root is enough; this machine's public roots are there.
  EXPECT_FALSE(missing_roots_error(web_roots(), RootStore()));
  EXPECT_GT(web_roots().size(), 0u) << "ca-certificates is a set-up dependency";
}

// A self-signed certificate whose subject holds the given entries in order.
DerCert cert_with_subject(const std::vector<std::pair<std::string, std::string>>& entries,
                          int string_type = MBSTRING_UTF8) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // Versions count from 0 in the encoding, so 2 means X.509 v3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  // The name still belongs to the certificate: entries added through it change the certificate
  // directly, and it must not be freed here.
  X509_NAME* name = X509_get_subject_name(cert);
  for (const auto& [field, value] : entries) {
    // The -1 and 0 append each entry as a new part at the end, which keeps the order the caller
    // gave.
    X509_NAME_add_entry_by_txt(name, field.c_str(), string_type,
                               reinterpret_cast<const unsigned char*>(value.data()),
                               static_cast<int>(value.size()), -1, 0);
  }
  // An issuer equal to the subject is what makes the certificate self-signed. The name is copied
  // here, so this has to come after the entries are in.
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  // Signing comes last because the signature covers all the fields set above.
  X509_sign(cert, key, EVP_sha256());
  // Starting from null makes `i2d_X509` allocate the buffer, which is then ours to release with
  // `OPENSSL_free` once its bytes are copied.
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  DerCert bytes(der, der + length);
  OPENSSL_free(der);
  X509_free(cert);
  EVP_PKEY_free(key);
  return bytes;
}

// Entries are listed in the order the certificate has them, not in a fixed one. An attribute such
// as serialNumber is left out, and a subject with nothing else gets a placeholder.
TEST(TlsTrust, Subjects) {
  EXPECT_EQ(cert_subject(cert_with_subject({{"CN", "db"}, {"O", "Acme"}, {"C", "DE"}})).subject,
            "CN=db, O=Acme, C=DE");
  EXPECT_EQ(cert_subject(cert_with_subject({{"serialNumber", "42"}})).subject, "(no subject)");
  EXPECT_TRUE(cert_subject(cert_with_subject({{"CN", "x"}})).self_signed);

  // A BMPString value travels as UTF-16: "ü" is 00 FC.
  const std::string bmp = std::string("\x00\xFC", 2);
  // The bytes C3 BC are "ü" in UTF-8, so the value was converted and not copied.
  EXPECT_EQ(cert_subject(cert_with_subject({{"CN", bmp}}, V_ASN1_BMPSTRING)).subject,
            "CN=\xC3\xBC");

  DerCert cut = cert_with_subject({{"CN", "db"}});
  // A third of the bytes still starts like a certificate but ends too early. The result is a
  // placeholder text and no claim about who signed it, not a failure.
  cut.resize(cut.size() / 3);
  const CertSubject broken = cert_subject(cut);
  EXPECT_EQ(broken.subject, "(unparsable certificate)");
  EXPECT_FALSE(broken.self_signed);
}

// No peer means an unencrypted connection, with "none" as its verification. The JSON still has the
// fingerprint key then, set to null.
TEST(TlsReport, InfoAndJson) {
  EXPECT_EQ(tls_info(std::nullopt), (TlsInfo{false, std::nullopt, "none"}));
  EXPECT_EQ(tls_info(TlsPeer{"ab", "pinned"}), (TlsInfo{true, "ab", "pinned"}));
  EXPECT_EQ(boost::json::value(tls_info_json(tls_none())),
            boost::json::parse(R"({"encrypted":false,"fingerprint":null,"verified":"none"})"));
}

TEST(TlsSetup, BuildsForNamesAndRefusesBadOnes) {
  ConnParams params = probe_params(TlsMode::Prefer);
  params.tls_name = "db.example";
  auto config = tls_setup(params, TlsPeer{std::string(64, 'e'), "pinned"}, true);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->name.text, "db.example");
  params.tls_name = "bad name";
  EXPECT_FALSE(tls_setup(params, std::nullopt, false).has_value());
}

} // namespace
} // namespace lanternix::engines
