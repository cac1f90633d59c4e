/*
 * Renders a parsed reply either as console text or as one JSON cell. `render_lines` and
 * `render_array` call each other to walk nested arrays, passing lists of lines so that each level
 * can indent what the level below produced. `resp_render` joins the finished lines, and
 * `resp_cell` uses that text for arrays while giving scalars cells of their own.
 */
#include "engines/redis/render.hpp"

#include "base/text.hpp"
#include "engines/utf8.hpp"
#include "engines/value.hpp"

#include <boost/json/string.hpp>
#include <vector>

namespace lanternix::engines {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void append_hex(std::string& out, unsigned byte) {
  out += "\\x";
  out += hex_digits[(byte >> 4) & 0xF];
  out += hex_digits[byte & 0xF];
}

void render_lines(const RespReply& reply, std::vector<std::string>& lines);

void render_array(const RespReply& reply, std::vector<std::string>& lines) {
  const std::size_t n = reply.elements.size();
  // Labels are padded to the width of the largest number, so twelve elements run from " 1) " to
  // "12) ". No number is longer than that of `n`, so the subtraction below cannot wrap.
  const std::size_t width = base::decimal_digits(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string number = std::to_string(i + 1);
    std::string label(width - number.size(), ' ');
    label += number;
    label += ") ";
    std::vector<std::string> inner;
    render_lines(reply.elements[i], inner);
    const std::string indent(label.size(), ' ');
    // Only the first line of an element carries its number; the rest are indented by the label's
    // width. An array holding the array "a", "b" gives `1) 1) "a"` and then `2) "b"` behind three
    // spaces.
    for (std::size_t j = 0; j < inner.size(); ++j) {
      lines.push_back((j == 0 ? label : indent) + inner[j]);
    }
  }
}

// Each case adds at least one line, also for nil and empty arrays, so an array element never loses
// its numbered label.
void render_lines(const RespReply& reply, std::vector<std::string>& lines) {
  switch (reply.kind) {
  case RespKind::Simple:
    lines.push_back(reply.text);
    return;
  case RespKind::Error:
    lines.push_back("(error) " + reply.text);
    return;
  case RespKind::Integer:
    lines.push_back("(integer) " + std::to_string(reply.integer));
    return;
  case RespKind::Bulk:
    // The quotes keep an empty bulk, shown as two quotes, apart from a missing one, shown as
    // (nil).
    lines.push_back(reply.nil ? std::string("(nil)") : "\"" + escape_bulk(reply.text) + "\"");
    return;
  case RespKind::Array:
    if (reply.nil) {
      lines.emplace_back("(nil)");
    } else if (reply.elements.empty()) {
      lines.emplace_back("(empty array)");
    } else {
      render_array(reply, lines);
    }
    return;
  case RespKind::Double:
    lines.push_back("(double) " + double_display_text(reply.number));
    return;
  case RespKind::Boolean:
    lines.emplace_back(reply.boolean ? "(true)" : "(false)");
    return;
  }
}

// A null result means there is no short form, and `escape_bulk` then chooses between hex and the
// byte itself.
const char* short_escape(unsigned char byte, bool utf8) {
  switch (byte) {
  case 0x07:
    return utf8 ? "\\a" : nullptr;
  case 0x08:
    return utf8 ? "\\b" : nullptr;
  case 0x09:
    return "\\t";
  case 0x0A:
    return "\\n";
  case 0x0D:
    return "\\r";
  case '"':
    return "\\\"";
  case '\\':
    return "\\\\";
  default:
    return nullptr;
  }
}

} // namespace

std::string escape_bulk(std::string_view bytes) {
  // Valid UTF-8 keeps its characters (multi-byte bytes are 0x80 and above) and also
  // spells \a and \b; any other text shows every byte outside printable ASCII in hex.
  const bool utf8 = is_valid_utf8(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // Short forms are tried first, or a newline would fall into the hex branch as a control byte.
    // The byte 07 alone is valid UTF-8 and gives \a; after a byte FF the text is not UTF-8, and
    // the two give \xff\x07.
    if (const char* escape = short_escape(byte, utf8)) {
      out += escape;
    } else if (byte < 0x20 || byte == 0x7F || (!utf8 && byte > 0x7E)) {
      append_hex(out, byte);
    } else {
      out += c;
    }
  }
  return out;
}

std::string resp_render(const RespReply& reply) {
  std::vector<std::string> lines;
  render_lines(reply, lines);
  std::string out;
  // The newline goes between lines only, so the text has none at its end.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) {
      out += '\n';
    }
    out += lines[i];
  }
  return out;
}

boost::json::value resp_cell(const RespReply& reply) {
  switch (reply.kind) {
  case RespKind::Simple:
    return boost::json::string(reply.text);
  case RespKind::Error:
    return boost::json::string("(error) " + reply.text);
  case RespKind::Integer:
    return i64_cell(reply.integer);
  case RespKind::Bulk:
    return reply.nil ? boost::json::value(nullptr) : bytes_cell(reply.text);
  case RespKind::Array:
    // A nil array is a JSON null only at the top level; inside another array it is part of the
    // text, as "(nil)". An empty array is not null but the text "(empty array)".
    return reply.nil ? boost::json::value(nullptr) : boost::json::string(resp_render(reply));
  case RespKind::Double:
    return float_cell(reply.number);
  case RespKind::Boolean:
    return reply.boolean;
  }
  return nullptr;
}

} // namespace lanternix::engines
