// Reading one reply. Nested arrays are kept on an explicit stack of frames, so a deep reply
// costs heap memory, never call stack, and its depth is bounded.
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "engines/number_text.hpp"
#include "engines/redis/resp_conn.hpp"
#include "engines/utf8.hpp"

#include <algorithm>
#include <cstring>

namespace lanternix::engines {

namespace asio = boost::asio;

namespace {

constexpr std::size_t skip_chunk = 65536;
constexpr std::size_t keep_chunk = 1048576;

std::string hex_escape(char32_t c) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  do {
    hex.insert(hex.begin(), digits[c & 0xF]);
    c >>= 4;
  } while (c != 0);
  return "\\u{" + hex + "}";
}

// One character as a quoted text shows it: common escapes, other control characters by code.
std::string escape_char(char32_t c, char quote) {
  switch (c) {
  case U'\0':
    return "\\0";
  case U'\t':
    return "\\t";
  case U'\n':
    return "\\n";
  case U'\r':
    return "\\r";
  case U'\\':
    return "\\\\";
  default:
    break;
  }
  if (c == static_cast<char32_t>(quote)) {
    return std::string("\\") + quote;
  }
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
    return hex_escape(c);
  }
  std::string out;
  base::append_utf8(out, static_cast<std::uint32_t>(c));
  return out;
}

std::string quoted_text(std::string_view bytes) {
  const std::string text = utf8_lossy(bytes);
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = next_utf8_char(text, pos);
    out += escape_char(c.value_or(0xFFFD), '"');
  }
  return out + "\"";
}

std::string quoted_byte(unsigned char byte) {
  return "'" + escape_char(byte, '\'') + "'";
}

EngineError early_eof() {
  return connect_error("early eof");
}

// Reads from the connection's buffer, refilling it from the stream.
class Reader {
public:
  explicit Reader(RespConn& conn) : conn_(conn) {}

  // Up to and including the next LF, with trailing CR and LF stripped.
  asio::awaitable<EngineResult<std::string>> line() {
    std::string line;
    for (;;) {
      const char* begin = conn_.in_buffer.data() + conn_.in_pos;
      const char* end = conn_.in_buffer.data() + conn_.in_end;
      const char* lf = std::find(begin, end, '\n');
      if (lf != end) {
        line.append(begin, lf + 1);
        conn_.in_pos += static_cast<std::size_t>(lf + 1 - begin);
        break;
      }
      line.append(begin, end);
      if (line.size() > max_reply_line) {
        co_return std::unexpected(connect_error("RESP reply line longer than " +
                                                std::to_string(max_reply_line) + " bytes"));
      }
      if (auto filled = co_await fill(); !filled) {
        // A line the stream ends in is a broken reply, not a short one.
        const bool closed = line.empty() && filled.error() == early_eof();
        co_return std::unexpected(closed ? connect_error("connection closed by server")
                                         : filled.error());
      }
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
      line.pop_back();
    }
    co_return line;
  }

  // `count` bytes, appended to `keep` up to `keep_limit` of them; the rest is skipped.
  asio::awaitable<EngineResult<void>> bytes(std::uint64_t count, std::string* keep,
                                            std::uint64_t keep_limit) {
    while (count > 0) {
      const std::uint64_t buffered = conn_.in_end - conn_.in_pos;
      if (buffered > 0) {
        const auto take = static_cast<std::size_t>(std::min(count, buffered));
        const std::uint64_t kept = keep ? std::min<std::uint64_t>(take, keep_limit) : 0;
        if (kept > 0) {
          keep->append(conn_.in_buffer.data() + conn_.in_pos, static_cast<std::size_t>(kept));
          keep_limit -= kept;
        }
        conn_.in_pos += take;
        count -= take;
        continue;
      }
      if (keep && keep_limit > 0) {
        // Large content goes straight into its string, grown one chunk at a time as the bytes
        // arrive; each chunk is filled completely before the next one is added.
        const auto step =
            static_cast<std::size_t>(std::min<std::uint64_t>({count, keep_limit, keep_chunk}));
        const std::size_t old_size = keep->size();
        keep->resize(old_size + step);
        std::size_t filled = 0;
        while (filled < step) {
          auto [error, read] = co_await conn_.read_some(
              asio::buffer(keep->data() + old_size + filled, step - filled));
          if (read == 0) {
            keep->resize(old_size + filled);
            co_return std::unexpected(error && error != asio::error::eof ? io_error_text(error)
                                                                         : early_eof());
          }
          filled += read;
        }
        keep_limit -= step;
        count -= step;
        continue;
      }
      if (count >= conn_.in_buffer.size()) {
        if (scratch_.empty()) {
          scratch_.resize(skip_chunk);
        }
        const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(count, skip_chunk));
        auto [error, read] = co_await conn_.read_some(asio::buffer(scratch_.data(), step));
        if (read == 0) {
          co_return std::unexpected(error && error != asio::error::eof ? io_error_text(error)
                                                                       : early_eof());
        }
        count -= read;
        continue;
      }
      if (auto filled = co_await fill(); !filled) {
        co_return std::unexpected(filled.error());
      }
    }
    co_return EngineResult<void>{};
  }

private:
  // New bytes into the emptied buffer; "early eof" when the stream has ended.
  asio::awaitable<EngineResult<void>> fill() {
    conn_.in_pos = 0;
    conn_.in_end = 0;
    auto [error, read] = co_await conn_.read_some(asio::buffer(conn_.in_buffer));
    if (read == 0) {
      co_return std::unexpected(error && error != asio::error::eof ? io_error_text(error)
                                                                   : early_eof());
    }
    conn_.in_end = read;
    co_return EngineResult<void>{};
  }

  RespConn& conn_;
  std::vector<char> scratch_;
};

std::optional<std::int64_t> length_value(std::string_view payload) {
  return parse_i64_text(base::trim(utf8_lossy(payload)));
}

EngineError bad_length(std::string_view payload) {
  return connect_error("bad RESP length " + quoted_text(payload));
}

// An array being read: its elements so far and how many are still to come.
struct Frame {
  RespReply array = resp_array({});
  std::uint64_t remaining = 0;
  std::uint64_t index = 0;
  bool keep = true;       // its elements below max_elements may keep content
  bool attribute = false; // RESP3 attribute: read, then dropped
};

} // namespace

asio::awaitable<EngineResult<RespReply>> resp_read(RespConn& conn, ReadLimits& limits) {
  Reader reader(conn);
  std::vector<Frame> stack;
  for (;;) {
    bool keep = true;
    if (!stack.empty()) {
      const Frame& top = stack.back();
      keep = top.keep && (top.attribute || top.index < limits.max_elements);
    }
    auto line = co_await reader.line();
    if (!line) {
      co_return std::unexpected(line.error());
    }
    if (line->empty()) {
      co_return std::unexpected(connect_error("empty reply line"));
    }
    const char type = line->front();
    const std::string_view payload = std::string_view(*line).substr(1);
    RespReply value;
    switch (type) {
    case '+':
    case '(':
      value = resp_simple(utf8_lossy(payload));
      break;
    case '-':
      value = resp_error(utf8_lossy(payload));
      break;
    case ':': {
      auto number = length_value(payload);
      if (!number) {
        co_return std::unexpected(bad_length(payload));
      }
      value = resp_integer(*number);
      break;
    }
    case '_':
      value = resp_nil_bulk();
      break;
    case ',': {
      auto number = parse_float_text(utf8_lossy(payload));
      value = resp_double(number.value_or(std::numeric_limits<double>::quiet_NaN()));
      break;
    }
    case '#':
      value = resp_boolean(!payload.empty() && payload.front() == 't');
      break;
    case '$':
    case '=':
    case '!': {
      auto length = length_value(payload);
      if (!length) {
        co_return std::unexpected(bad_length(payload));
      }
      if (*length < 0) {
        value = resp_nil_bulk();
        break;
      }
      const auto size = static_cast<std::uint64_t>(*length);
      std::string content;
      std::uint64_t allowed = 0;
      if (keep) {
        allowed = std::min(size, limits.byte_budget);
        limits.byte_budget -= allowed;
      }
      if (allowed < size) {
        limits.truncated = true;
      }
      // Reserved, not filled: a length the server never delivers costs address space only,
      // and large content is not moved again as it grows.
      content.reserve(static_cast<std::size_t>(allowed));
      if (auto read = co_await reader.bytes(size, &content, allowed); !read) {
        co_return std::unexpected(read.error());
      }
      std::string terminator;
      if (auto read = co_await reader.bytes(2, &terminator, 2); !read) {
        co_return std::unexpected(read.error());
      }
      if (terminator != "\r\n") {
        co_return std::unexpected(connect_error("bulk reply not followed by CR LF"));
      }
      if (type == '!') {
        value = resp_error(utf8_lossy(content));
      } else {
        if (type == '=' && content.size() >= 4) {
          content.erase(0, 4);
        }
        value = resp_bulk(std::move(content));
      }
      break;
    }
    case '*':
    case '~':
    case '>':
    case '%':
    case '|': {
      auto count = length_value(payload);
      if (!count) {
        co_return std::unexpected(bad_length(payload));
      }
      if (*count < 0) {
        value = resp_nil_array();
        break;
      }
      std::uint64_t elements = static_cast<std::uint64_t>(*count);
      if (type == '%' || type == '|') {
        elements *= 2;
      }
      if (elements == 0) {
        if (type == '|') {
          continue; // an empty attribute: the next reply stands in its place
        }
        value = resp_array({});
        break;
      }
      if (stack.size() >= max_reply_depth) {
        co_return std::unexpected(connect_error("RESP reply nested deeper than " +
                                                std::to_string(max_reply_depth) + " levels"));
      }
      Frame frame;
      frame.remaining = elements;
      frame.keep = keep;
      frame.attribute = type == '|';
      stack.push_back(std::move(frame));
      continue;
    }
    default:
      co_return std::unexpected(connect_error("unexpected RESP type byte " +
                                              quoted_byte(static_cast<unsigned char>(type))));
    }

    // Hand the finished value up through every array it completes.
    for (;;) {
      if (stack.empty()) {
        co_return value;
      }
      Frame& top = stack.back();
      if (!top.attribute) {
        if (top.keep && top.index < limits.max_elements) {
          top.array.elements.push_back(std::move(value));
        } else {
          limits.truncated = true;
        }
      }
      ++top.index;
      if (--top.remaining > 0) {
        break;
      }
      Frame done = std::move(top);
      stack.pop_back();
      if (done.attribute) {
        break; // the reply after the attribute takes its place
      }
      value = std::move(done.array);
    }
  }
}

} // namespace lanternix::engines
