/*
 * Reads a JSON array of row arrays as it arrives in pieces and hands each finished row to a sink,
 * without building JSON values. write() picks a step by state_: between() handles the punctuation,
 * while in_string, in_scalar and in_nested collect one cell's bytes. A piece may end anywhere,
 * because the state, the unfinished row and the escape progress live in members. Cells lie end to
 * end in one buffer with their spans beside it, and strings keep their escapes until
 * append_unescaped undoes them. After the end or a failure write() takes nothing more until
 * restart().
 */
#include "cli/row_cells.hpp"

#include "base/utf8.hpp"

#include <algorithm>
#include <charconv>

namespace lanternix::cli {
namespace {

bool blank(char byte) {
  return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r';
}

bool digit(char byte) {
  return byte >= '0' && byte <= '9';
}

bool hex_digit(char byte) {
  return digit(byte) || (byte >= 'a' && byte <= 'f') || (byte >= 'A' && byte <= 'F');
}

// Where a number or literal may stop: a blank, or the comma or bracket after it.
bool ends_scalar(char byte) {
  // No '}' is needed: a scalar inside an object is read by in_nested as part of the outer cell.
  return blank(byte) || byte == ',' || byte == ']';
}

// Deliberately wider than JSON's scalars: it only gathers candidates such as nul or 1e, which
// end_scalar then refuses as a whole.
bool scalar_byte(char byte) {
  return digit(byte) || byte == '-' || byte == '+' || byte == '.' || (byte >= 'a' && byte <= 'z') ||
         (byte >= 'A' && byte <= 'Z');
}

// JSON's number grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool json_number(std::string_view text) {
  std::size_t at = 0;
  const auto digits = [&] {
    const std::size_t from = at;
    while (at < text.size() && digit(text[at])) {
      ++at;
    }
    return at > from;
  };
  if (at < text.size() && text[at] == '-') {
    ++at;
  }
  // A leading zero stands alone, so 01 stops at the 1 and fails the final length test.
  if (at < text.size() && text[at] == '0') {
    ++at;
  } else if (!digits()) {
    return false;
  }
  if (at < text.size() && text[at] == '.') {
    ++at;
    if (!digits()) {
      return false;
    }
  }
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
      ++at;
    }
    if (!digits()) {
      return false;
    }
  }
  return at == text.size();
}

// The four hex digits after a "\u" at `at`; the reader has checked that they are there.
std::uint32_t code_unit(std::string_view text, std::size_t at) {
  std::uint32_t unit = 0;
  std::from_chars(text.data() + at + 2, text.data() + at + 6, unit, 16);
  return unit;
}

constexpr std::uint32_t replacement = 0xFFFD;

} // namespace

void append_unescaped(std::string& out, std::string_view escaped) {
  std::size_t at = 0;
  while (at < escaped.size()) {
    const std::size_t slash = std::min(escaped.find('\\', at), escaped.size());
    out.append(escaped.substr(at, slash - at));
    // True both when no backslash is left and when one is the last character, which has nothing to
    // stand for and is dropped.
    if (slash + 1 >= escaped.size()) {
      return;
    }
    const char kind = escaped[slash + 1];
    at = slash + 2;
    switch (kind) {
    case 'b':
      out += '\b';
      break;
    case 'f':
      out += '\f';
      break;
    case 'n':
      out += '\n';
      break;
    case 'r':
      out += '\r';
      break;
    case 't':
      out += '\t';
      break;
    case 'u': {
      std::uint32_t code = code_unit(escaped, slash);
      at = slash + 6;
      if (code >= 0xDC00 && code <= 0xDFFF) {
        code = replacement;
      } else if (code >= 0xD800 && code <= 0xDBFF) {
        // The length is tested first, as code_unit reads six characters on trust. If the next
        // escape is not a low surrogate, only this half is replaced and the loop reads that escape
        // by itself.
        const bool paired = at + 6 <= escaped.size() && escaped[at] == '\\' &&
                            escaped[at + 1] == 'u' && code_unit(escaped, at) >= 0xDC00 &&
                            code_unit(escaped, at) <= 0xDFFF;
        if (paired) {
          code = 0x10000 + ((code - 0xD800) << 10) + (code_unit(escaped, at) - 0xDC00);
          at += 6;
        } else {
          code = replacement;
        }
      }
      base::append_utf8(out, code);
      break;
    }
    default: // '"', '\\' and '/' stand for themselves
      out += kind;
    }
  }
}

// Drops an unfinished row without giving it to the sink; the sink and the size limit stay.
void RowsReader::restart() {
  state_ = State::open;
  row_.bytes_.clear();
  row_.cells_.clear();
  too_large_ = false;
  escape_ = false;
  hex_left_ = 0;
  nested_string_ = false;
  nested_open_.clear();
}

bool RowsReader::room_for(std::size_t more) {
  // Counts only the kept cell bytes, not the punctuation between cells, and a row of exactly the
  // limit fits. Callers ask before they append, so the buffer does not outgrow the limit.
  if (row_.bytes_.size() + more > max_row_bytes_) {
    too_large_ = true;
    fail();
    return false;
  }
  return true;
}

void RowsReader::start_cell(CellKind kind) {
  row_.cells_.push_back(CellRow::Span{kind, row_.bytes_.size(), 0, false});
}

void RowsReader::end_cell() {
  auto& cell = row_.cells_.back();
  // The row ["ab",12] is stored as ab12: the second cell starts at 2 and gets size 4 - 2 = 2.
  cell.size = row_.bytes_.size() - cell.from;
  state_ = State::after_cell;
}

bool RowsReader::end_scalar() {
  auto& cell = row_.cells_.back();
  const std::string_view text = std::string_view(row_.bytes_).substr(cell.from);
  if (text == "null") {
    cell.kind = CellKind::null;
  } else if (text == "true" || text == "false") {
    cell.kind = CellKind::boolean;
  } else if (!json_number(text)) {
    return false;
  }
  end_cell();
  return true;
}

// Returns how many bytes were taken, so after the closing bracket of the whole array the rest is
// left to the caller. A step may return the same position with a new state; the next pass then
// reads that byte again.
std::size_t RowsReader::write(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size() && state_ != State::done && state_ != State::failed) {
    switch (state_) {
    case State::string:
      at = in_string(bytes, at);
      break;
    case State::scalar:
      at = in_scalar(bytes, at);
      break;
    case State::nested:
      at = in_nested(bytes, at);
      break;
    default:
      at = between(bytes, at);
    }
  }
  return at;
}

// The punctuation around rows and cells, one byte.
std::size_t RowsReader::between(std::string_view bytes, std::size_t at) {
  const char byte = bytes[at];
  if (blank(byte)) {
    return at + 1;
  }
  switch (state_) {
  case State::open:
    state_ = byte == '[' ? State::first_row : State::failed;
    return at + 1;
  case State::first_row:
  case State::after_row:
    if (byte == ']') {
      state_ = State::done;
    } else if (state_ == State::after_row && byte == ',') {
      state_ = State::row;
    } else if (state_ == State::first_row && byte == '[') {
      state_ = State::first_cell;
    } else {
      fail();
    }
    return at + 1;
  case State::row:
    state_ = byte == '[' ? State::first_cell : State::failed;
    return at + 1;
  case State::first_cell:
  case State::after_cell:
    if (byte == ']') {
      // The row is emptied as soon as the sink returns, so the sink must copy what it wants to
      // keep. An empty row is passed on too, but a bracket right after a comma is refused, as
      // State::cell does not accept it.
      sink_(row_);
      row_.bytes_.clear();
      row_.cells_.clear();
      state_ = State::after_row;
      return at + 1;
    }
    if (state_ == State::after_cell) {
      state_ = byte == ',' ? State::cell : State::failed;
      return at + 1;
    }
    [[fallthrough]];
  case State::cell:
    if (byte == '"') {
      start_cell(CellKind::text);
      state_ = State::string;
      return at + 1;
    }
    if (byte == '[' || byte == '{') {
      start_cell(CellKind::json);
      state_ = State::nested;
      return at; // the bracket is the nested value's first byte
    }
    if (scalar_byte(byte)) {
      start_cell(CellKind::number);
      state_ = State::scalar;
      return at;
    }
    fail();
    return at;
  default:
    fail();
    return at;
  }
}

bool RowsReader::string_byte(char byte) {
  if (hex_left_ > 0) {
    --hex_left_;
    return hex_digit(byte);
  }
  if (escape_) {
    escape_ = false;
    hex_left_ = byte == 'u' ? 4 : 0;
    return std::string_view("\"\\/bfnrtu").find(byte) != std::string_view::npos;
  }
  escape_ = byte == '\\';
  return static_cast<unsigned char>(byte) >= 0x20;
}

std::size_t RowsReader::in_string(std::string_view bytes, std::size_t at) {
  auto& cell = row_.cells_.back();
  const std::size_t from = at;
  const auto keep = [&](std::size_t to) {
    if (!room_for(to - from)) {
      return false;
    }
    row_.bytes_.append(bytes.substr(from, to - from));
    return true;
  };
  while (at < bytes.size()) {
    // Most bytes are plain: the run up to the next quote, backslash or control goes at once.
    if (!escape_ && hex_left_ == 0) {
      const auto* end = std::find_if(bytes.data() + at, bytes.data() + bytes.size(), [](char c) {
        return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
      });
      at = static_cast<std::size_t>(end - bytes.data());
      if (at == bytes.size()) {
        break;
      }
      if (bytes[at] == '"') {
        if (!keep(at)) {
          return at;
        }
        end_cell();
        return at + 1;
      }
    }
    if (bytes[at] == '\\') {
      cell.escaped = true;
    }
    if (!string_byte(bytes[at])) {
      fail();
      return at;
    }
    ++at;
  }
  // The piece ended inside the string: what was read is kept, and the next call goes on from
  // there.
  keep(at);
  return at;
}

std::size_t RowsReader::in_scalar(std::string_view bytes, std::size_t at) {
  const std::size_t from = at;
  while (at < bytes.size() && !ends_scalar(bytes[at])) {
    if (!scalar_byte(bytes[at])) {
      fail();
      return at;
    }
    ++at;
  }
  if (!room_for(at - from)) {
    return at;
  }
  row_.bytes_.append(bytes.substr(from, at - from));
  // Judged only once the byte after the scalar is seen. If 12 ends one piece and 3, starts the
  // next, the cell is 123, not 12.
  if (at < bytes.size() && !end_scalar()) {
    fail();
  }
  return at;
}

std::size_t RowsReader::in_nested(std::string_view bytes, std::size_t at) {
  for (; at < bytes.size(); ++at) {
    const char byte = bytes[at];
    if (nested_string_) {
      if (!escape_ && hex_left_ == 0 && byte == '"') {
        nested_string_ = false;
      } else if (!string_byte(byte)) {
        fail();
        return at;
      }
    } else if (blank(byte)) {
      continue; // kept compact, as the core writes it
    } else if (byte == '"') {
      nested_string_ = true;
    } else if (byte == '[' || byte == '{') {
      // Stores the closer that is due, so {"a":[1]} goes through }, }] and } to empty, and the
      // cell ends there.
      nested_open_.push_back(byte == '[' ? ']' : '}');
    } else if (byte == ']' || byte == '}') {
      if (nested_open_.empty() || nested_open_.back() != byte) {
        fail();
        return at;
      }
      nested_open_.pop_back();
    }
    if (!room_for(1)) {
      return at;
    }
    row_.bytes_ += byte;
    if (nested_open_.empty()) {
      end_cell();
      return at + 1;
    }
  }
  return at;
}

} // namespace lanternix::cli
