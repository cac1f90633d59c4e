/*
 * Converts bytes to and from unpadded base64url on top of the base codec. Decoding checks the
 * alphabet first, tries the text as it stands, and retries with a changed last symbol only when
 * the strict read refuses it.
 */
#include "remote/b64url.hpp"

#include "base/base64.hpp"

namespace lanternix::remote {

namespace {

constexpr std::string_view url_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The text with the unused low bits of its last symbol cleared; the text itself when it has none.
std::string unused_bits_cleared(std::string_view text) {
  std::string cleared(text);
  // Two trailing symbols carry 12 bits for one byte, three carry 18 for two. "QR" has 4 spare
  // bits: R is 17, masked to 16, giving "QQ".
  const std::size_t spare = text.size() % 4 == 2 ? 4 : text.size() % 4 == 3 ? 2 : 0;
  if (spare != 0) {
    // The lookup always succeeds, because the caller has already refused characters outside the
    // alphabet.
    const auto value = url_alphabet.find(cleared.back());
    cleared.back() = url_alphabet[value & ~((std::size_t{1} << spare) - 1)];
  }
  return cleared;
}

} // namespace

std::string b64url(ByteView bytes) {
  return base::base64url_encode(bytes.data(), bytes.size());
}

std::expected<Bytes, std::string> b64url_decode(std::string_view text) {
  if (text.find_first_not_of(url_alphabet) != std::string_view::npos) {
    return std::unexpected(std::string(bad_base64url));
  }
  if (auto strict = base::base64url_decode(text)) {
    return std::move(*strict);
  }
  if (auto lenient = base::base64url_decode(unused_bits_cleared(text))) {
    return std::move(*lenient);
  }
  return std::unexpected(std::string(bad_base64url));
}

} // namespace lanternix::remote
