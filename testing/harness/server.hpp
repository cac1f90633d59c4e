// What the loopback servers of the harness share: how a start fails (a missing program means
// skip, or fail under CI; anything else means fail), the TLS variants and their files, and one
// server kept for a whole test binary.
#pragma once

#include "testing/harness/required.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>

namespace lanternix::testing {

struct ServerError {
  bool unavailable = false; // the server's programs are not installed here: skip, don't fail
  std::string message;
};

// In a test body or SetUp: skips the test when the server cannot run here (fails it under CI,
// where every server is installed), fails it otherwise.
#define LANTERNIX_SKIP_OR_FAIL(error)                                                              \
  do {                                                                                             \
    LANTERNIX_REQUIRE_PROGRAM(!(error).unavailable, (error).message);                              \
    FAIL() << (error).message;                                                                     \
  } while (false)

// The error for missing programs: one of `programs` (absolute paths or names) is not installed.
std::optional<ServerError> missing_programs(std::string_view server,
                                            std::initializer_list<std::string_view> programs);

// TLS

enum class TlsMode {
  off,
  test_ca,     // a server certificate signed by a test CA made for this server
  self_signed, // a server certificate no authority vouches for
};

struct ServerTls {
  TlsMode mode = TlsMode::off;
  std::filesystem::path ca_file;   // what a client trusts: the test CA, or the self-signed cert
  std::filesystem::path cert_file; // the server's certificate
  std::filesystem::path key_file;  // and its private key
  std::string ca_pem;
  std::string cert_pem;
};

// Makes the certificates for `mode` and writes them into `dir` (ca.pem, server.pem,
// server.key); nothing for TlsMode::off.
std::expected<ServerTls, std::string> write_server_tls(TlsMode mode,
                                                       const std::filesystem::path& dir);

// one server for a whole test binary

// Started on first use and stopped when the test binary ends, so the tests of a binary share
// one server; a failed start is remembered and reported to every test that asks.
template <class Server> class SharedServer {
public:
  explicit SharedServer(typename Server::Options options = {}) : options_(std::move(options)) {}

  std::expected<Server*, ServerError> get() {
    if (!server_ && !error_) {
      auto server = std::make_unique<Server>(options_);
      if (auto started = server->start(); !started) {
        error_ = started.error();
      } else {
        server_ = std::move(server);
      }
    }
    if (error_) {
      return std::unexpected(*error_);
    }
    return server_.get();
  }

private:
  typename Server::Options options_;
  std::unique_ptr<Server> server_;
  std::optional<ServerError> error_;
};

} // namespace lanternix::testing
