/*
 * Builds the shared `EngineError` and renders it for its different readers. The makers set the
 * kind and the fields that kind uses, and leave the rest at their defaults. The code, text,
 * message and data functions each switch on the kind and read those same fields, so a new kind has
 * to be considered in all four; the message and data switches end in a default branch that would
 * take it silently.
 */
#include "engines/error.hpp"

#include "base/text.hpp"

#include <utility>

namespace lanternix::engines {

namespace {

// The fields not set here keep their defaults, which matters because `EngineError` equality
// compares all of them.
EngineError with_text(EngineErrorKind kind, std::string text) {
  EngineError error;
  error.kind = kind;
  error.text = std::move(text);
  return error;
}

} // namespace

EngineError connect_error(std::string text) {
  return with_text(EngineErrorKind::Connect, std::move(text));
}
EngineError auth_error(std::string text) {
  return with_text(EngineErrorKind::Auth, std::move(text));
}
// `line` and `column` stay 0, so the error carries no position until the caller sets one.
EngineError query_error(std::string text) {
  return with_text(EngineErrorKind::Query, std::move(text));
}
// No payload is needed: the display text and the user's message both come from the kind alone.
EngineError tls_required_error() {
  return with_text(EngineErrorKind::TlsRequired, {});
}

EngineError cert_unknown_error(std::string fingerprint, std::string subject, bool self_signed) {
  EngineError error;
  error.kind = EngineErrorKind::CertUnknown;
  error.fingerprint = std::move(fingerprint);
  error.subject = std::move(subject);
  error.self_signed = self_signed;
  return error;
}

EngineError cert_changed_error(std::string expected, std::string got) {
  EngineError error;
  error.kind = EngineErrorKind::CertChanged;
  error.expected = std::move(expected);
  error.got = std::move(got);
  return error;
}

EngineError read_only_error(std::string text) {
  return with_text(EngineErrorKind::ReadOnly, std::move(text));
}
EngineError unsupported_error(std::string text) {
  return with_text(EngineErrorKind::Unsupported, std::move(text));
}
EngineError parse_error(std::string text) {
  return with_text(EngineErrorKind::Parse, std::move(text));
}
EngineError timeout_error() {
  return with_text(EngineErrorKind::Timeout, {});
}

std::string_view engine_error_code(EngineErrorKind kind) {
  switch (kind) {
  case EngineErrorKind::Connect:
    return "connect";
  case EngineErrorKind::Auth:
    return "auth";
  case EngineErrorKind::Query:
    return "query";
  case EngineErrorKind::TlsRequired:
    return "tls_required";
  case EngineErrorKind::CertUnknown:
    return "cert_unknown";
  case EngineErrorKind::CertChanged:
    return "cert_changed";
  case EngineErrorKind::ReadOnly:
    return "read_only";
  case EngineErrorKind::Unsupported:
    return "unsupported";
  case EngineErrorKind::Parse:
    return "parse";
  case EngineErrorKind::Timeout:
    return "timeout";
  }
  // Reached only by a value outside the enumeration, since the switch returns for each named kind.
  // Having no default there lets a compiler warn when a new kind is left out.
  return "query";
}

std::string engine_error_text(const EngineError& error) {
  using base::format_placeholders;
  switch (error.kind) {
  case EngineErrorKind::Connect:
    return format_placeholders("connect failed: {}", {error.text});
  case EngineErrorKind::Auth:
    return format_placeholders("authentication failed: {}", {error.text});
  case EngineErrorKind::Query:
    // The server's own words stand without a prefix, unlike the other kinds that carry a payload.
    return error.text;
  case EngineErrorKind::TlsRequired:
    return "TLS is required but the server does not offer it";
  case EngineErrorKind::CertUnknown:
    // The placeholders are filled in order: fingerprint "ab12" and subject "CN=db" give "the
    // server certificate is not trusted (sha256 ab12, CN=db)".
    return format_placeholders("the server certificate is not trusted (sha256 {}, {})",
                               {error.fingerprint, error.subject});
  case EngineErrorKind::CertChanged:
    return format_placeholders("the server certificate changed: expected {}, got {}",
                               {error.expected, error.got});
  case EngineErrorKind::ReadOnly:
    return format_placeholders("read-only: {}", {error.text});
  case EngineErrorKind::Unsupported:
    return format_placeholders("unsupported: {}", {error.text});
  case EngineErrorKind::Parse:
    return format_placeholders("parse error: {}", {error.text});
  case EngineErrorKind::Timeout:
    return "timed out";
  }
  return error.text;
}

// Unlike the display text, this adds no prefix to a payload: a Connect error with the text
// "refused" reads "refused" here and "connect failed: refused" there.
std::string engine_error_message(const EngineError& error, Language language) {
  // Chinese is the fallback: any value other than `Language::English` selects it.
  auto pick = [language](std::string_view zh, std::string_view en) {
    return std::string(language == Language::English ? en : zh);
  };
  switch (error.kind) {
  case EngineErrorKind::TlsRequired:
    return pick("这个环境要求 TLS，但服务器没有提供加密连接",
                "This environment requires TLS, but the server offers no encrypted connection");
  case EngineErrorKind::CertUnknown:
    return pick("服务器证书不受信任：首次连接请核对指纹后信任",
                "The server certificate isn't trusted: check its fingerprint and trust it on "
                "first connect");
  case EngineErrorKind::CertChanged:
    return pick("服务器证书指纹变了——可能有中间人，已拒绝连接",
                "The server certificate changed — possible man-in-the-middle; connection refused");
  case EngineErrorKind::Timeout:
    return pick("超时", "Timed out");
  default:
    // The payload is returned in whatever language it was written; `language` has no effect on it.
    return error.text;
  }
}

std::optional<boost::json::object> engine_error_data(const EngineError& error) {
  switch (error.kind) {
  case EngineErrorKind::CertUnknown:
    // The front end reads these keys by name, so they stay as they are even when a C++ field is
    // renamed.
    return boost::json::object{{"fingerprint", error.fingerprint},
                               {"subject", error.subject},
                               {"selfSigned", error.self_signed}};
  case EngineErrorKind::CertChanged:
    return boost::json::object{{"expected", error.expected}, {"got", error.got}};
  case EngineErrorKind::Query:
    if (error.line == 0) {
      return std::nullopt;
    }
    return boost::json::object{{"line", error.line}, {"column", error.column}};
  default:
    return std::nullopt;
  }
}

} // namespace lanternix::engines
