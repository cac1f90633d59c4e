// SSH wire encoding (RFC 4251): big-endian uint32 and length-prefixed strings, read from key
// blobs and written into rebuilt key files.
#pragma once

#include "tunnel/secret_bytes.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace lanternix::tunnel {

class WireReader {
public:
  explicit WireReader(std::span<const unsigned char> bytes) : rest_(bytes) {}

  std::optional<std::uint32_t> u32();
  // The contents of a string (also of an mpint, which is a string of its bytes).
  std::optional<std::span<const unsigned char>> string();
  bool empty() const { return rest_.empty(); }

private:
  std::span<const unsigned char> rest_;
};

void put_u32(SecretBytes& out, std::uint32_t value);
void put_string(SecretBytes& out, std::span<const unsigned char> bytes);
void put_string(SecretBytes& out, std::string_view text);

inline std::string_view as_text(std::span<const unsigned char> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

} // namespace lanternix::tunnel
