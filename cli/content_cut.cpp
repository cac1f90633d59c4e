#include "cli/content_cut.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lanternix::cli {
namespace {

// Of a key, the bytes compared: the keys looked for are short.
constexpr std::size_t key_bytes = 24;

// Where the next quote, backslash or bracket is from `at`, or the end: blocks of sixteen are
// compared against all six at once.
std::size_t next_quote_or_bracket(std::string_view bytes, std::size_t at) {
  const char* const data = bytes.data();
  const auto special = [](char byte) {
    return byte == '"' || byte == '\\' || byte == '{' || byte == '}' || byte == '[' || byte == ']';
  };
#if defined(__SSE2__)
  const auto equal = [](__m128i block, char byte) {
    return _mm_cmpeq_epi8(block, _mm_set1_epi8(byte));
  };
  while (at + 16 <= bytes.size()) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    const __m128i hits =
        _mm_or_si128(_mm_or_si128(_mm_or_si128(equal(block, '"'), equal(block, '\\')),
                                  _mm_or_si128(equal(block, '{'), equal(block, '}'))),
                     _mm_or_si128(equal(block, '['), equal(block, ']')));
    const int found = _mm_movemask_epi8(hits);
    if (found != 0) {
      return at + static_cast<std::size_t>(__builtin_ctz(found));
    }
    at += 16;
  }
#endif
  while (at < bytes.size() && !special(data[at])) {
    ++at;
  }
  return at;
}

} // namespace

void ContentCut::restart() {
  state_ = State::structure;
  levels_.clear();
  key_.clear();
  escaped_ = false;
  hex_left_ = 0;
  text_bytes_ = 0;
  in_skipped_string_ = false;
  copying_ = false;
  copied_ = false;
  skip_depth_ = 0;
}

// result.structuredContent.results[i].rows (results[i].rows of an answer), its value about to
// start.
bool ContentCut::at_rows() const {
  if (results_ == ResultsAt::answer) {
    return levels_.size() == 3 && key_path(0, "results") && !levels_[1].object &&
           key_path(2, "rows");
  }
  return levels_.size() == 5 && at_structured_content() && key_path(2, "results") &&
         !levels_[3].object && key_path(4, "rows");
}

// result.structuredContent, inside it or its value about to start.
bool ContentCut::at_structured_content() const {
  return results_ == ResultsAt::message && levels_.size() >= 2 && key_path(0, "result") &&
         key_path(1, "structuredContent");
}

bool ContentCut::skips_structured_content() const {
  return copy_ != nullptr && copied_ && levels_.size() == 2 && at_structured_content() &&
         copy_->whole();
}

bool ContentCut::in_text() const {
  return state_ == State::text || state_ == State::skip;
}

bool ContentCut::key_path(std::size_t depth, std::string_view key) const {
  return levels_[depth].object && levels_[depth].key == key;
}

// result.content[i].text, its value about to start.
bool ContentCut::at_content_text() const {
  return results_ == ResultsAt::message && levels_.size() == 4 && key_path(0, "result") &&
         key_path(1, "content") && !levels_[2].object && key_path(3, "text");
}

// The content array, about to close.
bool ContentCut::closes_content() const {
  return results_ == ResultsAt::message && levels_.size() == 3 && key_path(0, "result") &&
         key_path(1, "content") && !levels_[2].object;
}

void ContentCut::structure_byte(char byte) {
  switch (byte) {
  case '{':
    levels_.push_back(Level{true, true, {}});
    return;
  case '[':
    if (rows_ != nullptr && at_rows()) {
      rows_->restart();
      state_ = State::rows;
      return;
    }
    levels_.push_back(Level{false, false, {}});
    return;
  case '}':
  case ']':
    if (closes_content() && rows_ == nullptr && copy_ == nullptr) {
      state_ = State::done;
      return;
    }
    if (!levels_.empty()) {
      levels_.pop_back();
    }
    if (levels_.empty()) {
      state_ = State::done;
    }
    return;
  case ',':
    if (!levels_.empty() && levels_.back().object) {
      levels_.back().awaiting_key = true;
    }
    return;
  case '"':
    if (!levels_.empty() && levels_.back().object && levels_.back().awaiting_key) {
      state_ = State::key;
      key_.clear();
    } else if (at_content_text()) {
      state_ = State::text;
      text_bytes_ = 0;
    } else {
      state_ = State::string;
    }
    return;
  default:
    return; // a colon, blanks, numbers and literals tell nothing about where the text is
  }
}

bool ContentCut::string_ends(char byte) {
  if (hex_left_ > 0) {
    --hex_left_;
    return false;
  }
  if (escaped_) {
    escaped_ = false;
    hex_left_ = byte == 'u' ? 4 : 0;
    return false;
  }
  if (byte == '\\') {
    escaped_ = true;
    return false;
  }
  return byte == '"';
}

std::size_t ContentCut::skip_to_end(std::string_view bytes, std::size_t at) {
  const char* const data = bytes.data();
  const std::size_t size = bytes.size();
  if (escaped_ && at < size) {
    escaped_ = false; // a \u escape's digits hold neither a quote nor a backslash
    ++at;
  }
  // Only quotes and backslashes matter. In a copy of rows they come every few bytes, so a block
  // of sixteen is compared at once and the walk goes straight to the first of them.
  const auto special = [&](std::size_t where) {
    if (data[where] == '"') {
      state_ = State::structure;
      return where + 1;
    }
    if (where + 1 == size) {
      escaped_ = true;
      return size;
    }
    return where + 2; // the backslash and what it escapes
  };
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (at + 16 <= size && state_ == State::skip) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    const int found = _mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)));
    at = found == 0 ? at + 16 : special(at + static_cast<std::size_t>(__builtin_ctz(found)));
  }
#endif
  while (at < size && state_ == State::skip) {
    at = data[at] == '"' || data[at] == '\\' ? special(at) : at + 1;
  }
  return at;
}

std::size_t ContentCut::skip_value(std::string_view bytes, std::size_t at) {
  while (at < bytes.size()) {
    if (escaped_) {
      escaped_ = false; // a \u escape's digits hold neither a quote, a backslash nor a bracket
      ++at;
      continue;
    }
    at = next_quote_or_bracket(bytes, at);
    if (at == bytes.size()) {
      break;
    }
    const char byte = bytes[at++];
    if (byte == '\\') {
      escaped_ = true;
    } else if (byte == '"') {
      in_skipped_string_ = !in_skipped_string_;
    } else if (!in_skipped_string_) {
      if (byte == '{' || byte == '[') {
        ++skip_depth_;
      } else if (--skip_depth_ == 0) {
        state_ = State::structure;
        break;
      }
    }
  }
  return at;
}

bool ContentCut::copy_text(std::string_view bytes, std::size_t from, std::size_t to, bool ended) {
  if (!copy_->write(bytes.substr(from, to - from))) {
    return false;
  }
  if (ended) {
    copy_->end();
    copying_ = false;
    copied_ = true;
  }
  return true;
}

bool ContentCut::write(std::string_view bytes, const Pass& pass) {
  std::size_t from = 0;   // the first byte not yet passed on
  std::size_t copied = 0; // the first byte not yet handed to the text copy
  std::size_t at = 0;
  while (at < bytes.size() && state_ != State::done) {
    if (state_ == State::skip) {
      at = skip_to_end(bytes, at);
      from = at; // the skipped bytes and the closing quote stay behind: one was passed on
      if (copying_ && state_ != State::skip && !copy_text(bytes, copied, at - 1, true)) {
        return false;
      }
      continue;
    }
    if (state_ == State::skip_value) {
      at = skip_value(bytes, at);
      from = at;
      continue;
    }
    if (state_ == State::rows) {
      if (!pass(bytes.substr(from, at - from))) {
        return false;
      }
      at += rows_->write(bytes.substr(at));
      from = at;
      if (rows_->failed()) {
        return false;
      }
      if (rows_->done()) {
        state_ = State::structure;
        if (!pass("[]")) { // the parser still sees the result whole
          return false;
        }
      }
      continue;
    }
    const char byte = bytes[at];
    switch (state_) {
    case State::structure:
      if (byte == '{' && skips_structured_content()) {
        // The copy read already holds it; the parser sees null in its place.
        if (!pass(bytes.substr(from, at - from)) || !pass("null")) {
          return false;
        }
        state_ = State::skip_value;
        skip_depth_ = 1;
        from = ++at;
        continue;
      }
      structure_byte(byte);
      if (state_ == State::rows) {
        continue; // the array's '[' is the rows reader's first byte
      }
      if (state_ == State::text && copy_ != nullptr && !copied_) {
        copying_ = true;
        copied = at + 1;
      }
      break;
    case State::key:
      if (string_ends(byte)) {
        levels_.back().key = key_;
        levels_.back().awaiting_key = false;
        state_ = State::structure;
        // A structured content read before the text copy is the answer: the copy is not.
        copied_ = copied_ || (levels_.size() == 2 && at_structured_content());
      } else if (key_.size() < key_bytes) {
        key_ += byte;
      }
      break;
    case State::string:
      if (string_ends(byte)) {
        state_ = State::structure;
      }
      break;
    case State::text: {
      const auto code = static_cast<unsigned char>(byte);
      // A cut leaves no escape or character open: it comes before a byte that starts one.
      const bool clean =
          !escaped_ && hex_left_ == 0 && byte != '\\' && (code < 0x80 || code >= 0xC0);
      if (text_bytes_ >= kept_bytes_ && clean) {
        if (!pass(bytes.substr(from, at - from)) || !pass("\"")) {
          return false;
        }
        state_ = State::skip;
        continue;
      }
      ++text_bytes_;
      if (string_ends(byte)) {
        state_ = State::structure;
        if (copying_ && !copy_text(bytes, copied, at, true)) {
          return false;
        }
      }
      break;
    }
    case State::skip:
    case State::rows:
    case State::skip_value:
    case State::done:
      break;
    }
    ++at;
  }
  if (copying_ && in_text() && !copy_text(bytes, copied, bytes.size(), false)) {
    return false;
  }
  return from >= bytes.size() || pass(bytes.substr(from));
}

} // namespace lanternix::cli
