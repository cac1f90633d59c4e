// Pasted private-key texts, repaired and read ("pemfix"). Keys arrive through web forms and
// chat windows with Windows line ends, indented lines or everything joined into one line; this
// module rebuilds the line structure the key decoders expect and reads a PEM block (RFC 7468
// boundaries, optional "Name: value" headers, a Base64 body) from the repaired text.
#pragma once

#include "tunnel/secret_bytes.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lanternix::tunnel {

inline constexpr std::string_view pem_begin = "-----BEGIN ";
inline constexpr std::string_view pem_end = "-----END ";
inline constexpr std::string_view putty_header = "PuTTY-User-Key-File-";

// Whether the text is a PuTTY private-key file (it begins with the file's header).
bool is_putty_text(std::string_view text);

// The repaired text, always ending in one line feed:
// - CR LF and lone CR become LF, and the whole text is trimmed;
// - a PuTTY file keeps its lines, without trailing white space;
// - a PEM block pasted as one line is split again: the begin line, one line per white-space
//   separated token (a "Name:" token stays with its value, so encryption headers survive, and
//   an empty line follows them), and the end line;
// - anything else has each line trimmed.
SecretText normalize_key_text(std::string_view text);

struct PemBlock {
  std::string label; // "PRIVATE KEY", "EC PRIVATE KEY", ...
  std::vector<std::pair<std::string, std::string>> headers;
  SecretBytes body; // the decoded Base64 lines
};

// The first PEM block of a repaired text, when the text begins with one whose body is Base64.
std::optional<PemBlock> read_pem_block(std::string_view text);

// The value of a header, its name compared without regard to ASCII letter case.
const std::string* pem_header(const PemBlock& block, std::string_view name);

} // namespace lanternix::tunnel
