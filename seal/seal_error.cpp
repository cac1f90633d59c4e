/*
 * Builds the error values of the sealing code and their display texts. Each factory sets only the
 * fields its kind uses and leaves the others zero or empty, so the defaulted comparison finds two
 * errors of a kind equal unless the version or detail differs.
 */
#include "seal/seal_error.hpp"

namespace lanternix::seal {

SealError SealError::unsupported_version(unsigned char found) {
  // The byte widens to unsigned, so text() prints it as a decimal number: 0x10 reads as "version
  // 16".
  return {SealErrorKind::unsupported_version, found, {}};
}

SealError SealError::malformed() {
  return {SealErrorKind::malformed, 0, {}};
}

SealError SealError::decryption_failed() {
  return {SealErrorKind::decryption_failed, 0, {}};
}

SealError SealError::invalid_key(std::string reason) {
  return {SealErrorKind::invalid_key, 0, std::move(reason)};
}

SealError SealError::invalid_base64() {
  return {SealErrorKind::invalid_base64, 0, {}};
}

SealError SealError::json(std::string description) {
  return {SealErrorKind::json, 0, std::move(description)};
}

SealError SealError::invalid_recovery_code() {
  return {SealErrorKind::invalid_recovery_code, 0, {}};
}

std::string SealError::text() const {
  switch (kind) {
  case SealErrorKind::unsupported_version:
    return "unsupported format version " + std::to_string(version);
  case SealErrorKind::malformed:
    return "malformed encrypted data";
  case SealErrorKind::decryption_failed:
    return "decryption failed: wrong key, wrong context, or the data was modified";
  case SealErrorKind::invalid_key:
    return "invalid key: " + detail;
  case SealErrorKind::invalid_base64:
    return "invalid base64";
  case SealErrorKind::json:
    return "JSON: " + detail;
  case SealErrorKind::invalid_recovery_code:
    return "invalid recovery code";
  }
  // Reached only when kind holds a value outside the enum.
  return "malformed encrypted data";
}

} // namespace lanternix::seal
