// Base64 with the standard alphabet, in the padded and the unpadded form.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::base {

using Bytes = std::vector<unsigned char>;

enum class Padding { with, without };

std::string base64_encode(const unsigned char* data, size_t size, Padding padding = Padding::with);
std::string base64_encode(const Bytes& bytes, Padding padding = Padding::with);
std::string base64_encode(std::string_view bytes, Padding padding = Padding::with);

// Accepts the text with or without its padding; nothing on any other character or a bad length.
std::optional<Bytes> base64_decode(std::string_view text);

} // namespace lanternix::base
