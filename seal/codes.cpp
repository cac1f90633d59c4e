/*
 * Derives the short codes that people compare on two screens or type back in. The pairing and
 * safety codes hash labelled input and keep a few decimal digits of the digest, while the nonce
 * commitment writes out the whole digest. The recovery path runs in both directions: random bytes
 * become grouped symbols, and typed text is reduced to those same symbols before a key is derived
 * from them.
 */
#include "seal/codes.hpp"

#include "base/base64.hpp"
#include "seal/contexts.hpp"
#include "seal/primitives.hpp"
#include "seal/seal_detail.hpp"
#include "seal/unicode.hpp"

#include <array>
#include <cstdint>
#include <cstdio>

namespace lanternix::seal {

namespace {

constexpr std::size_t recovery_symbols = 26;

// Big-endian whatever the host's byte order, so two devices hash the same bytes: 300 gives 00 00
// 01 2C.
std::array<unsigned char, 4> be32(std::size_t n) {
  auto v = static_cast<std::uint32_t>(n);
  return {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
          static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
}

// The first digest byte is the most significant: 00 01 00 00 reads as 65536. A count above 8 would
// shift the leading bytes out of the 64-bit result.
std::uint64_t read_be(const detail::Digest& digest, std::size_t count) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < count; ++i) {
    n = (n << 8) | digest[i];
  }
  return n;
}

// The Crockford symbol a typed character stands for, after case folding and the look-alike
// letters; 0 for a character that is not one.
char crockford_symbol(char32_t c) {
  if (c >= 'a' && c <= 'z') {
    c = c - 'a' + 'A';
  }
  if (c == 'I' || c == 'L') {
    return '1';
  }
  if (c == 'O') {
    return '0';
  }
  // The range check comes before the narrowing cast; without it U+0141 would be cut down to 0x41
  // and pass as 'A'. 'U' is not in the alphabet and gives 0.
  if (c < 0x80 && crockford_alphabet.find(static_cast<char>(c)) != std::string_view::npos) {
    return static_cast<char>(c);
  }
  return 0;
}

bool is_separator(char32_t c) {
  // Besides ASCII '-', '.' and '_', this takes the Unicode hyphens and dashes U+2010 to U+2015 and
  // the minus sign U+2212, which text editors often put in place of a typed '-'.
  return c == '-' || c == '.' || c == '_' || (c >= 0x2010 && c <= 0x2015) || c == 0x2212;
}

} // namespace

std::string pairing_code(std::string_view pairing_id, const PublicKey& approver_key,
                         const PublicKey& device_key, ByteView nonce) {
  auto id_length = be32(pairing_id.size());
  auto nonce_length = be32(nonce.size());
  // The id and the nonce vary in length, so each is preceded by its size; otherwise bytes could
  // move between neighbouring fields and give the same hash. The approver's key comes before the
  // device's, and both sides must keep that order.
  auto digest = detail::sha256({text_bytes(pairing_label), id_length, text_bytes(pairing_id),
                                approver_key, device_key, nonce_length, nonce});
  char text[8];
  // Zero padding keeps the code at four digits: a digest starting 00 00 00 07 shows "0007", and
  // one starting 00 01 00 00 gives 65536 and shows "5536".
  std::snprintf(text, sizeof text, "%04u", static_cast<unsigned>(read_be(digest, 4) % 10000));
  return text;
}

std::string nonce_commitment(std::span<const unsigned char, 32> nonce) {
  auto digest = detail::sha256({nonce});
  static constexpr std::string_view hex = "0123456789abcdef";
  std::string out;
  out.reserve(2 * digest.size());
  for (unsigned char b : digest) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

RecoveryCode new_recovery_code() {
  std::array<unsigned char, recovery_symbols> random_bytes{};
  detail::random_fill(random_bytes);
  RecoveryCode code = detail::recovery_code_from_bytes(random_bytes);
  detail::wipe(random_bytes);
  return code;
}

SealResult<SecretKey> recovery_key(std::string_view code, std::string_view workspace_id) {
  std::array<unsigned char, recovery_symbols> symbols{};
  std::size_t count = 0;
  bool valid = true;
  for (std::size_t pos = 0; valid && pos < code.size();) {
    auto c = detail::next_code_point(code, pos);
    if (!c) {
      valid = false;
    } else if (detail::is_white_space(*c) || is_separator(*c)) {
      // The decoder has already moved pos past this character, so skipping it still advances the
      // loop.
      continue;
    } else if (char symbol = crockford_symbol(*c); symbol != 0 && count < recovery_symbols) {
      symbols[count++] = static_cast<unsigned char>(symbol);
    } else {
      // Reached by malformed text, by a foreign character and by a 27th symbol, so the fixed array
      // is never overrun. Too few symbols are caught by the count check after the loop.
      valid = false;
    }
  }
  if (!valid || count != recovery_symbols) {
    detail::wipe(symbols);
    return std::unexpected(SealError::invalid_recovery_code());
  }
  // The key comes from the normalised symbols and not from the typed text, so "abcd-" and "ABCD "
  // contribute the same bytes. With the workspace id as HKDF info, one code gives different keys
  // in different workspaces.
  SecretKey key =
      detail::hkdf_sha256(text_bytes(recovery_label), symbols, text_bytes(workspace_id));
  detail::wipe(symbols);
  return key;
}

std::string safety_code(std::string_view public_key_text) {
  auto key = base::base64_decode(public_key_text);
  if (!key || key->size() != key_size) {
    return "—";
  }
  auto digest = detail::sha256({text_bytes(safety_label), *key});
  char digits[16];
  // Six bytes reach about 2.8e14, so the remainder can fill all twelve digits. A digest starting
  // 00 00 00 01 00 00 gives 65536, padded to 000000065536 and shown as "0000 0006 5536".
  std::snprintf(digits, sizeof digits, "%012llu",
                static_cast<unsigned long long>(read_be(digest, 6) % 1'000'000'000'000ULL));
  std::string_view d(digits, 12);
  std::string out;
  out.append(d.substr(0, 4)).append(" ").append(d.substr(4, 4)).append(" ").append(d.substr(8, 4));
  return out;
}

namespace detail {

std::string recovery_code_from_bytes(std::span<const unsigned char, 26> random_bytes) {
  std::string code;
  code.reserve(32);
  for (std::size_t i = 0; i < random_bytes.size(); ++i) {
    // Dashes go before symbols 4, 8, 12, 16, 20 and 24, which makes 26 + 6 = 32 characters with
    // none at either end.
    if (i > 0 && i % 4 == 0) {
      code.push_back('-');
    }
    // 256 is a multiple of 32, so keeping the low five bits favours no symbol. Byte 42 gives index
    // 10, the letter 'A'.
    code.push_back(crockford_alphabet[random_bytes[i] & 31]);
  }
  return code;
}

} // namespace detail

} // namespace lanternix::seal
