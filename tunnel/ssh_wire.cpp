#include "tunnel/ssh_wire.hpp"

namespace lanternix::tunnel {

std::optional<std::uint32_t> WireReader::u32() {
  if (rest_.size() < 4) {
    return std::nullopt;
  }
  std::uint32_t value = (std::uint32_t{rest_[0]} << 24) | (std::uint32_t{rest_[1]} << 16) |
                        (std::uint32_t{rest_[2]} << 8) | std::uint32_t{rest_[3]};
  rest_ = rest_.subspan(4);
  return value;
}

std::optional<std::span<const unsigned char>> WireReader::string() {
  auto length = u32();
  if (!length || *length > rest_.size()) {
    return std::nullopt;
  }
  auto contents = rest_.first(*length);
  rest_ = rest_.subspan(*length);
  return contents;
}

void put_u32(SecretBytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<unsigned char>((value >> shift) & 0xFF));
  }
}

void put_string(SecretBytes& out, std::span<const unsigned char> bytes) {
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_string(SecretBytes& out, std::string_view text) {
  put_string(out, std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

} // namespace lanternix::tunnel
