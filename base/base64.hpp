// Base64 with the standard alphabet, in the padded and the unpadded form, and base64url (the URL
// alphabet, unpadded) as tokens, keys and PKCE verifiers use it.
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

// base64url without padding.
std::string base64url_encode(const unsigned char* data, size_t size);
std::string base64url_encode(std::string_view bytes);

// The strict reading of JSON Web Tokens and keys, after any trailing "=" has been removed: nothing
// for a character outside the URL alphabet, a length that leaves one symbol over, or a last symbol
// whose unused low bits are not zero.
std::optional<Bytes> base64url_decode(std::string_view text);

} // namespace lanternix::base
