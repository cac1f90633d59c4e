// The one error of every engine operation, its display texts and its form for the front end.
//
// Engine operations return `std::expected<T, EngineError>`. The display text
// (`engine_error_text`) is the fixed English text used in logs and inside other engine texts;
// the message a user sees (`engine_error_message`) is the bilingual text the core sends with the
// error's code, chosen by the language the caller passes (the engines know nothing of the
// core's language setting). Certificate errors carry extra data so the user can trust or re-pin
// the certificate.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::engines {

enum class EngineErrorKind : std::uint8_t {
  Connect,     // the server cannot be reached or the transport failed
  Auth,        // credentials refused or rights missing
  Query,       // the server rejected a statement
  TlsRequired, // TLS demanded but the server offers none
  CertUnknown, // the certificate is neither trusted nor pinned
  CertChanged, // the pinned fingerprint no longer matches
  ReadOnly,    // a write refused on a read-only run or by the server
  Unsupported, // the operation is not offered for this engine
  Parse,       // a statement, request line or body cannot be read
  Timeout,     // the deadline passed or the server's own limit was exceeded
};

struct EngineError {
  EngineErrorKind kind = EngineErrorKind::Query;
  std::string text;         // the payload of Connect, Auth, Query, ReadOnly, Unsupported, Parse
  std::string fingerprint;  // CertUnknown: SHA-256 fingerprint of the offered certificate
  std::string subject;      // CertUnknown: the certificate's subject
  bool self_signed = false; // CertUnknown
  std::string expected;     // CertChanged: the pinned fingerprint
  std::string got;          // CertChanged: the fingerprint the server offered
  // Query: where in the run's text the server found the fault, line and column from 1 (0 when
  // it named no place), so that an editor can mark it
  std::uint64_t line = 0;
  std::uint64_t column = 0;

  bool operator==(const EngineError&) const = default;
};

template <typename T> using EngineResult = std::expected<T, EngineError>;

// Making errors
EngineError connect_error(std::string text);
EngineError auth_error(std::string text);
EngineError query_error(std::string text);
EngineError tls_required_error();
EngineError cert_unknown_error(std::string fingerprint, std::string subject, bool self_signed);
EngineError cert_changed_error(std::string expected, std::string got);
EngineError read_only_error(std::string text);
EngineError unsupported_error(std::string text);
EngineError parse_error(std::string text);
EngineError timeout_error();

// Texts
// The snake_case code the core answers with: "connect", "auth", "query", "tls_required",
// "cert_unknown", "cert_changed", "read_only", "unsupported", "parse" or "timeout".
std::string_view engine_error_code(EngineErrorKind kind);

// The English display text: "connect failed: {}", "timed out", ...
std::string engine_error_text(const EngineError& error);

enum class Language : std::uint8_t { Chinese, English };

// The user's message: the payload text unchanged for the text variants, otherwise the
// Chinese or English text of the variant.
std::string engine_error_message(const EngineError& error, Language language);

// Extra data for the front end: {fingerprint, subject, selfSigned} for CertUnknown,
// {expected, got} for CertChanged, nothing for the other variants.
std::optional<boost::json::object> engine_error_data(const EngineError& error);

} // namespace lanternix::engines
