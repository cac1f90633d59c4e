#include "tunnel/der.hpp"

#include "base/base64.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <array>

namespace lanternix::tunnel {

namespace {

constexpr unsigned char tag_integer = 0x02;
constexpr unsigned char tag_octet_string = 0x04;
constexpr unsigned char tag_oid = 0x06;
constexpr unsigned char tag_sequence = 0x30;
constexpr unsigned char tag_parameters = 0xA0;
constexpr unsigned char tag_public_key = 0xA1;

constexpr std::array<unsigned char, 8> oid_p256{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr std::array<unsigned char, 5> oid_p384{0x2B, 0x81, 0x04, 0x00, 0x22};
constexpr std::array<unsigned char, 5> oid_p521{0x2B, 0x81, 0x04, 0x00, 0x23};
constexpr std::array<unsigned char, 7> oid_ec_public_key{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};

bool contains(ByteSpan haystack, ByteSpan needle) {
  return !std::ranges::search(haystack, needle).empty();
}

bool equal(ByteSpan a, ByteSpan b) {
  return std::ranges::equal(a, b);
}

// The field primes, or the parts of them that tell the three curves apart.
bool is_p521_prime(ByteSpan contents) {
  std::array<unsigned char, 66> prime{};
  prime.fill(0xFF);
  prime[0] = 0x01;
  return contains(contents, prime);
}

bool is_p384_prime(ByteSpan contents) {
  constexpr std::array<unsigned char, 16> middle{0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF,
                                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  std::array<unsigned char, 28> ones{};
  ones.fill(0xFF);
  return contains(contents, middle) && contains(contents, ones);
}

bool is_p256_prime(ByteSpan contents) {
  constexpr std::array<unsigned char, 32> prime{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01,
                                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,
                                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  return contains(contents, prime);
}

void append(SecretBytes& out, ByteSpan bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

} // namespace

std::optional<DerElement> der_read(ByteSpan bytes) {
  if (bytes.size() < 2) {
    return std::nullopt;
  }
  std::size_t length = bytes[1];
  std::size_t header = 2;
  if (length >= 0x80) {
    std::size_t count = length - 0x80;
    if (count == 0 || count > 4 || bytes.size() < 2 + count) {
      return std::nullopt;
    }
    length = 0;
    for (std::size_t i = 0; i < count; ++i) {
      length = (length << 8) | bytes[2 + i];
    }
    header += count;
  }
  if (bytes.size() - header < length) {
    return std::nullopt;
  }
  return DerElement{bytes[0], bytes.subspan(header, length), bytes.subspan(header + length)};
}

SecretBytes der_tlv(unsigned char tag, ByteSpan contents) {
  SecretBytes out{tag};
  std::size_t length = contents.size();
  if (length < 0x80) {
    out.push_back(static_cast<unsigned char>(length));
  } else {
    std::array<unsigned char, sizeof(std::size_t)> digits{};
    std::size_t count = 0;
    for (std::size_t rest = length; rest != 0; rest >>= 8) {
      digits[count++] = static_cast<unsigned char>(rest & 0xFF);
    }
    out.push_back(static_cast<unsigned char>(0x80 + count));
    for (std::size_t i = count; i > 0; --i) {
      out.push_back(digits[i - 1]);
    }
  }
  append(out, contents);
  return out;
}

ByteSpan curve_oid_p256() {
  return oid_p256;
}

ByteSpan curve_oid_p384() {
  return oid_p384;
}

ByteSpan curve_oid_p521() {
  return oid_p521;
}

std::optional<ByteSpan> curve_from_params(unsigned char tag, ByteSpan contents) {
  if (tag == tag_oid) {
    for (ByteSpan oid : {curve_oid_p256(), curve_oid_p384(), curve_oid_p521()}) {
      if (equal(contents, oid)) {
        return oid;
      }
    }
    return std::nullopt;
  }
  if (tag != tag_sequence) {
    return std::nullopt;
  }
  if (is_p521_prime(contents)) {
    return curve_oid_p521();
  }
  if (is_p384_prime(contents)) {
    return curve_oid_p384();
  }
  if (is_p256_prime(contents)) {
    return curve_oid_p256();
  }
  return std::nullopt;
}

std::optional<SecretBytes> fix_sec1_curve(ByteSpan der, std::optional<ByteSpan> curve) {
  auto outer = der_read(der);
  if (!outer || outer->tag != tag_sequence) {
    return std::nullopt;
  }
  auto version = der_read(outer->contents);
  if (!version || version->tag != tag_integer || version->contents.size() != 1 ||
      version->contents[0] != 1) {
    return std::nullopt;
  }
  auto private_key = der_read(version->rest);
  if (!private_key || private_key->tag != tag_octet_string || private_key->contents.empty()) {
    return std::nullopt;
  }
  std::optional<ByteSpan> found_curve;
  std::optional<ByteSpan> public_key;
  for (ByteSpan rest = private_key->rest; !rest.empty();) {
    auto element = der_read(rest);
    if (!element) {
      return std::nullopt;
    }
    if (element->tag == tag_parameters) {
      if (auto inner = der_read(element->contents)) {
        found_curve = curve_from_params(inner->tag, inner->contents);
      }
    } else if (element->tag == tag_public_key) {
      public_key = element->contents;
    }
    rest = element->rest;
  }
  std::optional<ByteSpan> chosen = curve ? curve : found_curve;
  if (!chosen) {
    return std::nullopt;
  }
  constexpr std::array<unsigned char, 1> one{1};
  SecretBytes body = der_tlv(tag_integer, one);
  append(body, der_tlv(tag_octet_string, private_key->contents));
  append(body, der_tlv(tag_parameters, der_tlv(tag_oid, *chosen)));
  if (public_key) {
    append(body, der_tlv(tag_public_key, *public_key));
  }
  return der_tlv(tag_sequence, body);
}

std::optional<SecretBytes> fix_pkcs8_ec_curve(ByteSpan der) {
  auto outer = der_read(der);
  if (!outer || outer->tag != tag_sequence) {
    return std::nullopt;
  }
  auto version = der_read(outer->contents);
  if (!version || version->tag != tag_integer) {
    return std::nullopt;
  }
  auto algorithm = der_read(version->rest);
  if (!algorithm || algorithm->tag != tag_sequence) {
    return std::nullopt;
  }
  auto algorithm_oid = der_read(algorithm->contents);
  if (!algorithm_oid || algorithm_oid->tag != tag_oid ||
      !equal(algorithm_oid->contents, oid_ec_public_key)) {
    return std::nullopt;
  }
  auto parameters = der_read(algorithm_oid->rest);
  if (!parameters || parameters->tag != tag_sequence) {
    return std::nullopt;
  }
  auto curve = curve_from_params(parameters->tag, parameters->contents);
  auto key = der_read(algorithm->rest);
  if (!curve || !key || key->tag != tag_octet_string) {
    return std::nullopt;
  }
  return fix_sec1_curve(key->contents, curve);
}

SecretText pem_encode_ec(ByteSpan der) {
  std::string base64 = base::base64_encode(der.data(), der.size());
  SecretText out("-----BEGIN EC PRIVATE KEY-----\n");
  for (std::size_t at = 0; at < base64.size(); at += 64) {
    out.append(base64.data() + at, std::min<std::size_t>(64, base64.size() - at));
    out += '\n';
  }
  out += "-----END EC PRIVATE KEY-----\n";
  wipe_memory(base64.data(), base64.size());
  return out;
}

std::optional<std::vector<unsigned char>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) {
    return std::nullopt;
  }
  std::vector<unsigned char> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int high = base::hex_digit_value(text[i]);
    int low = base::hex_digit_value(text[i + 1]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    out.push_back(static_cast<unsigned char>(high * 16 + low));
  }
  return out;
}

} // namespace lanternix::tunnel
