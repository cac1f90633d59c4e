/*
 * Prepares what loopback test servers need before launch: a check for their programs, and the
 * certificate files of a TLS mode. write_server_tls() gets the key pair from server_cert_for(),
 * which also fills in the PEM text a client must trust, and writes the files into the caller's
 * folder. Failures come back as values, and the first one ends the work.
 */
#include "testing/harness/server.hpp"

#include "base/files.hpp"
#include "testing/harness/test_ca.hpp"
#include "testing/harness/tools.hpp"

namespace lanternix::testing {

namespace fs = std::filesystem;

std::optional<ServerError> missing_programs(std::string_view server,
                                            std::initializer_list<std::string_view> programs) {
  for (std::string_view program : programs) {
    if (!find_program(program)) {
      return ServerError{true, std::string(server) + " is not installed here (" +
                                   std::string(program) + " is missing)"};
    }
  }
  return std::nullopt;
}

namespace {

// The server's certificate for `mode`, and in `trusted` what a client must trust to verify it.
std::expected<CertifiedKey, std::string> server_cert_for(TlsMode mode, std::string& trusted) {
  if (mode == TlsMode::self_signed) {
    auto cert = make_self_signed_cert();
    if (cert) {
      // No authority signed this certificate, so a client can verify it only by trusting the
      // certificate itself; ca.pem and server.pem then hold the same text.
      trusted = cert->cert_pem;
    }
    return cert;
  }
  auto ca = TestCa::create();
  if (!ca) {
    return std::unexpected(ca.error());
  }
  trusted = ca->cert_pem();
  return ca->issue_server_cert();
}

} // namespace

std::expected<ServerTls, std::string> write_server_tls(TlsMode mode, const fs::path& dir) {
  ServerTls tls;
  tls.mode = mode;
  if (mode == TlsMode::off) {
    return tls;
  }
  auto server = server_cert_for(mode, tls.ca_pem);
  if (!server) {
    return std::unexpected(server.error());
  }
  tls.cert_pem = server->cert_pem;
  tls.ca_file = dir / "ca.pem";
  tls.cert_file = dir / "server.pem";
  tls.key_file = dir / "server.key";
  // The private key is readable by its owner only (0600), the certificates by everyone (0644). A
  // failed write leaves the files written before it in place.
  for (const auto& [path, text, mode_bits] :
       {std::tuple{tls.ca_file, tls.ca_pem, 0644u}, std::tuple{tls.cert_file, tls.cert_pem, 0644u},
        std::tuple{tls.key_file, server->key_pem, 0600u}}) {
    if (auto written = base::write_file_atomic(path, text, mode_bits); !written) {
      return std::unexpected(written.error());
    }
  }
  return tls;
}

} // namespace lanternix::testing
