/*
 * Cuts console text into command lines and a command line into its arguments. command_lines drops
 * blank and comment lines after trimming, and split_redis_args then takes one line at a time, so a
 * quoted argument cannot run over a line feed and has to write it as \n. Trimming knows all
 * Unicode white space while splitting knows five ASCII characters, so a no-break space vanishes at
 * the ends of a line but is part of a word inside it.
 */
#include "engines/redis/cli.hpp"

#include "base/text.hpp"
#include "engines/utf8.hpp"

namespace lanternix::engines {

namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The white space of the command-line client's splitter: exactly these five.
bool is_split_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

} // namespace

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    const auto c = next_utf8_char(text, next);
    if (!c || !is_unicode_space(*c)) {
      break;
    }
    begin = next;
  }
  std::size_t end = text.size();
  // Walks back over continuation bytes (10xxxxxx) to a lead byte and decodes forward from there.
  // The character must end exactly at `end`: for a space followed by a stray 0x80 the decoding
  // stops one byte short, so the stray byte is kept and trimming ends.
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t next = start;
    const auto c = next_utf8_char(text, next);
    if (!c || next != end || !is_unicode_space(*c)) {
      break;
    }
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string> command_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  // `<=` lets the piece after a final line feed be seen; it is empty and skipped, and pos then
  // passes the size, which ends the loop. The \r of a CRLF ending goes with the trimming.
  while (pos <= text.size()) {
    std::size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) {
      lf = text.size();
    }
    const std::string_view line = trim_unicode_space(text.substr(pos, lf - pos));
    if (!line.empty() && !line.starts_with('#') && !line.starts_with("//")) {
      lines.emplace_back(line);
    }
    pos = lf + 1;
  }
  return lines;
}

EngineResult<RespArgs> split_redis_args(std::string_view line) {
  RespArgs args;
  std::size_t i = 0;
  const std::size_t n = line.size();
  for (;;) {
    while (i < n && is_split_space(line[i])) {
      ++i;
    }
    if (i >= n) {
      return args;
    }
    std::string arg;
    const char first = line[i];
    // A quote opens a quoted argument only at its start; inside an unquoted word it is an ordinary
    // character. An empty pair of quotes still yields an argument, an empty one.
    if (first == '"' || first == '\'') {
      const bool double_quoted = first == '"';
      ++i;
      bool closed = false;
      while (i < n) {
        const char c = line[i];
        if (c == first) {
          closed = true;
          ++i;
          break;
        }
        if (c == '\\' && i + 1 < n) {
          const char next = line[i + 1];
          if (double_quoted) {
            // \x41 gives 4 * 16 + 5 - 4 = 65, the letter A. Without two hex digits the escape
            // falls to the default case, which drops the backslash and keeps the x.
            if (next == 'x' && i + 3 < n && base::hex_digit_value(line[i + 2]) >= 0 &&
                base::hex_digit_value(line[i + 3]) >= 0) {
              arg += static_cast<char>(base::hex_digit_value(line[i + 2]) * 16 +
                                       base::hex_digit_value(line[i + 3]));
              i += 4;
              continue;
            }
            switch (next) {
            case 'n':
              arg += '\n';
              break;
            case 'r':
              arg += '\r';
              break;
            case 't':
              arg += '\t';
              break;
            case 'b':
              arg += '\b';
              break;
            case 'a':
              arg += '\a';
              break;
            default:
              arg += next;
              break;
            }
            i += 2;
            continue;
          }
          // Any other backslash in single quotes stays as written, so '\n' is two characters.
          if (next == '\'') {
            arg += '\'';
            i += 2;
            continue;
          }
        }
        arg += c;
        ++i;
      }
      if (!closed) {
        return std::unexpected(parse_error("unbalanced quotes"));
      }
      if (i < n && !is_split_space(line[i])) {
        return std::unexpected(parse_error("closing quote must be followed by a space"));
      }
    } else {
      while (i < n && !is_split_space(line[i])) {
        arg += line[i];
        ++i;
      }
    }
    args.push_back(std::move(arg));
  }
}

} // namespace lanternix::engines
