/*
 * Reads a sheet's XML in pieces that may break anywhere and reports cells past the kept rows to
 * the shared collector, so that the used range grows. `feed` calls `step` until the piece is used
 * up; a tag that lies whole in the piece goes through `whole_tag`, a broken one through the
 * states, whose members carry it into the next piece. Both ways end in `start_tag` and `end_tag`,
 * which move the cursor and decide whether a cell counts. Pieces must come in document order.
 */
#include "agent/attachments/sheet_scan.hpp"

#include "agent/attachments/workbook.hpp"

#include <charconv>
#include <cstring>

namespace lanternix::agent::attachments {

namespace {

// Of a name or an attribute's value read across pieces, the characters kept: far more than any
// of a sheet's rows and cells uses.
constexpr std::size_t kept_chars = 4096;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Appends a run of a qualified name's characters: the prefix before a colon is dropped.
void add_name(std::string& name, std::string_view run) {
  // A colon also drops what earlier pieces added: a name cut into "x" and ":row" becomes "row".
  if (const auto colon = run.rfind(':'); colon != std::string_view::npos) {
    name.clear();
    run.remove_prefix(colon + 1);
  }
  name.append(run.substr(0, kept_chars - std::min(kept_chars, name.size())));
}

// The end of a run of name characters from `at`.
std::size_t name_end(std::string_view bytes, std::size_t at) {
  while (at < bytes.size() && !is_space(bytes[at]) && bytes[at] != '/' && bytes[at] != '>' &&
         bytes[at] != '=') {
    ++at;
  }
  return at;
}

std::string_view local_name(std::string_view name) {
  const auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::size_t skip_spaces(std::string_view bytes, std::size_t at) {
  while (at < bytes.size() && is_space(bytes[at])) {
    ++at;
  }
  return at;
}

} // namespace

void CellCursor::start_row(std::string_view r) {
  std::uint64_t number = 0;
  // The attribute counts from one and the cursor from zero: "12" gives row 11 and next_row 12. A
  // missing, zero, unreadable or overflowing number falls back to the row after the last one.
  if (!r.empty() && std::from_chars(r.data(), r.data() + r.size(), number).ec == std::errc() &&
      number > 0) {
    row = number - 1;
  } else {
    row = next_row;
  }
  next_row = row + 1;
  next_column = 0;
}

void CellCursor::start_cell(std::string_view r) {
  CellRef ref;
  // After a cell placed in column 4, one without a usable "r" lands in column 5. A row given in
  // the reference replaces the current row but leaves next_row as it was.
  column = !r.empty() && parse_cell_ref(r, ref) ? ref.column : next_column;
  if (ref.has_row) {
    row = ref.row;
  }
  next_column = column + 1;
}

bool counts_past_window(std::string_view type, bool value_empty) {
  return type == "inlineStr" || type == "str" || !value_empty;
}

void SheetScan::feed(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    at = step(bytes, at);
  }
}

SheetScan::Tag SheetScan::tag_of(std::string_view name) {
  return name == "c"     ? Tag::c
         : name == "v"   ? Tag::v
         : name == "row" ? Tag::row
         : name == "is"  ? Tag::is
                         : Tag::other;
}

// A self-closing tag gets this call and no `end_tag`, so it must leave nothing open: an empty cell
// only moves the cursor, and <v/> marks a value without text.
void SheetScan::start_tag(Tag tag, std::string_view r, std::string_view t, bool self_closing) {
  switch (tag) {
  case Tag::row:
    cursor_.start_row(r);
    return;
  case Tag::c:
    in_cell_ = !self_closing;
    has_value_ = false;
    value_text_ = false;
    // Passing true for an empty value leaves the type alone to decide; for other cells
    // `value_text_` settles it later.
    text_type_ = counts_past_window(t, true);
    cursor_.start_cell(r);
    return;
  case Tag::v:
    has_value_ = has_value_ || in_cell_;
    in_value_ = in_cell_ && !self_closing;
    return;
  case Tag::is:
    has_value_ = has_value_ || in_cell_;
    return;
  case Tag::other:
    return;
  }
}

void SheetScan::end_tag(Tag tag) {
  switch (tag) {
  case Tag::c:
    // `wants` is true for any row until the collector holds a value, so this scan cannot set the
    // top of the range. The `true` stands for whatever the cell holds: past the window, `add` uses
    // the value only to see that it is not an EmptyCell.
    if (in_cell_ && has_value_ && (text_type_ || value_text_) && !cells_.wants(cursor_.row)) {
      cells_.add(cursor_.row, cursor_.column, CellValue(true));
    }
    in_cell_ = false;
    return;
  case Tag::v:
    in_value_ = false;
    return;
  default:
    return;
  }
}

std::size_t SheetScan::close_of(std::string_view bytes, std::size_t at, std::string_view close) {
  // The search is for the mark's last character, and `tail_`, which outlives the piece, holds what
  // came before it: when "-->" is cut after "--", the next piece starts with ">" and still
  // matches.
  const std::size_t carried = close.size() - 1;
  const char last = close.back();
  while (at < bytes.size()) {
    const auto* found =
        static_cast<const char*>(std::memchr(bytes.data() + at, last, bytes.size() - at));
    const std::size_t end = found ? static_cast<std::size_t>(found - bytes.data()) : bytes.size();
    // The characters just before `end`, across pieces.
    const std::string_view here = bytes.substr(at, end - at);
    if (here.size() >= carried) {
      tail_.assign(here.substr(here.size() - carried));
    } else {
      tail_ += here;
      tail_.erase(0, tail_.size() > carried ? tail_.size() - carried : 0);
    }
    construct_bytes_ += end - at;
    if (found == nullptr) {
      return std::string_view::npos;
    }
    if (tail_ == close.substr(0, carried)) {
      tail_.clear();
      return end;
    }
    tail_ += last;
    tail_.erase(0, tail_.size() > carried ? tail_.size() - carried : 0);
    ++construct_bytes_;
    at = end + 1;
  }
  return std::string_view::npos;
}

// Calls `start_tag` or `end_tag` only once the closing ">" is found, so npos means that nothing
// has changed and the states can read the same tag again.
std::size_t SheetScan::whole_tag(std::string_view bytes, std::size_t at) {
  constexpr std::size_t none = std::string_view::npos;
  if (at >= bytes.size() || bytes[at] == '!' || bytes[at] == '?') {
    return none;
  }
  if (bytes[at] == '/') {
    const auto* found =
        static_cast<const char*>(std::memchr(bytes.data() + at, '>', bytes.size() - at));
    if (found == nullptr) {
      return none;
    }
    const std::size_t end = static_cast<std::size_t>(found - bytes.data());
    const std::size_t name = at + 1;
    end_tag(tag_of(local_name(bytes.substr(name, name_end(bytes, name) - name))));
    return end + 1;
  }
  std::size_t i = name_end(bytes, at);
  const Tag tag = tag_of(local_name(bytes.substr(at, i - at)));
  std::string_view r, t;
  while (true) {
    i = skip_spaces(bytes, i);
    if (i >= bytes.size()) {
      return none;
    }
    if (bytes[i] == '>' || (bytes[i] == '/' && i + 1 < bytes.size() && bytes[i + 1] == '>')) {
      const bool self_closing = bytes[i] == '/';
      start_tag(tag, r, t, self_closing);
      return i + (self_closing ? 2 : 1);
    }
    const std::size_t name_stop = name_end(bytes, i);
    const std::string_view attr = local_name(bytes.substr(i, name_stop - i));
    i = skip_spaces(bytes, name_stop);
    if (i >= bytes.size() || bytes[i] != '=') {
      return none;
    }
    i = skip_spaces(bytes, i + 1);
    if (i >= bytes.size() || (bytes[i] != '"' && bytes[i] != '\'')) {
      return none;
    }
    // Only the quote that opened the value closes it, so the other quote or a ">" inside does not
    // end the tag.
    const auto* close =
        static_cast<const char*>(std::memchr(bytes.data() + i + 1, bytes[i], bytes.size() - i - 1));
    if (close == nullptr) {
      return none;
    }
    const std::size_t end = static_cast<std::size_t>(close - bytes.data());
    const std::string_view value = bytes.substr(i + 1, end - i - 1);
    if (attr == "r") {
      r = value;
    } else if (attr == "t") {
      t = value;
    }
    i = end + 1;
  }
}

std::size_t SheetScan::step(std::string_view bytes, std::size_t at) {
  switch (state_) {
  case State::text: {
    const auto* found =
        static_cast<const char*>(std::memchr(bytes.data() + at, '<', bytes.size() - at));
    const std::size_t end = found ? static_cast<std::size_t>(found - bytes.data()) : bytes.size();
    // Any character inside the value counts, white space too, since only emptiness matters here.
    // This is noted before the tag that follows is handled, because the cell's end tag relies on
    // it.
    value_text_ = value_text_ || (in_value_ && end > at);
    if (found == nullptr) {
      return bytes.size();
    }
    if (const std::size_t after = whole_tag(bytes, end + 1); after != std::string_view::npos) {
      return after;
    }
    state_ = State::tag_open;
    return end + 1;
  }
  case State::tag_open:
    name_.clear();
    if (bytes[at] == '/') {
      state_ = State::end_name;
      return at + 1;
    }
    if (bytes[at] == '!' || bytes[at] == '?') {
      state_ = bytes[at] == '!' ? State::bang : State::pi;
      marker_.clear();
      // The dashes of the opening mark must not serve as closing ones: with an empty tail, "<!-->"
      // leaves the comment open.
      tail_.clear();
      construct_bytes_ = 0;
      return at + 1;
    }
    // Without this, a tag that has no "r" or "t" would inherit those of an earlier tag.
    r_.clear();
    t_.clear();
    state_ = State::name;
    return at;
  case State::name:
  case State::end_name: {
    const std::size_t end = name_end(bytes, at);
    add_name(name_, bytes.substr(at, end - at));
    if (end == bytes.size()) {
      return end;
    }
    const char c = bytes[end];
    if (c == '>') {
      if (state_ == State::name) {
        start_tag(tag_of(name_), r_, t_, false);
      } else {
        end_tag(tag_of(name_));
      }
      state_ = State::text;
    } else if (state_ == State::name && (is_space(c) || c == '/')) {
      state_ = c == '/' ? State::self_close : State::attrs;
    }
    return end + 1; // in an end tag, white space or a stray character is passed over
  }
  case State::attrs:
    for (; at < bytes.size() && is_space(bytes[at]); ++at) {
    }
    if (at == bytes.size()) {
      return at;
    }
    if (bytes[at] == '>') {
      start_tag(tag_of(name_), r_, t_, false);
      state_ = State::text;
      return at + 1;
    }
    if (bytes[at] == '/') {
      state_ = State::self_close;
      return at + 1;
    }
    attr_.clear();
    state_ = State::attr_name;
    return at;
  case State::attr_name: {
    const std::size_t end = name_end(bytes, at);
    add_name(attr_, bytes.substr(at, end - at));
    if (end == bytes.size()) {
      return end;
    }
    // After white space, `attr_eq` still waits for the "=". Any other character is left in place,
    // and `attr_eq` hands it back to `attrs`.
    state_ = bytes[end] == '=' ? State::attr_quote : State::attr_eq;
    return bytes[end] == '=' || is_space(bytes[end]) ? end + 1 : end;
  }
  case State::attr_eq:
  case State::attr_quote:
    for (; at < bytes.size(); ++at) {
      const char c = bytes[at];
      if (state_ == State::attr_quote && (c == '"' || c == '\'')) {
        quote_ = c;
        const char one = attr_.size() == 1 ? attr_[0] : '\0';
        kept_value_ = one == 'r' ? &r_ : one == 't' ? &t_ : nullptr;
        if (kept_value_ != nullptr) {
          kept_value_->clear(); // of a repeated attribute, the last counts
        }
        state_ = State::attr_value;
        return at + 1;
      }
      if (c == '=' && state_ == State::attr_eq) {
        state_ = State::attr_quote;
      } else if (!is_space(c)) {
        state_ = State::attrs; // not well formed: the expat parse has refused it already
        return at;
      }
    }
    return at;
  case State::attr_value: {
    const auto* found =
        static_cast<const char*>(std::memchr(bytes.data() + at, quote_, bytes.size() - at));
    const std::size_t end = found ? static_cast<std::size_t>(found - bytes.data()) : bytes.size();
    // Past the cap the characters are dropped, but the search for the closing quote goes on.
    if (kept_value_ != nullptr && kept_value_->size() < kept_chars) {
      kept_value_->append(bytes.substr(at, std::min(end - at, kept_chars - kept_value_->size())));
    }
    if (found == nullptr) {
      return bytes.size();
    }
    state_ = State::attrs;
    return end + 1;
  }
  case State::self_close:
    // The ">" may come only with the next piece. If something else follows the "/", attribute
    // reading resumes at that character.
    if (bytes[at] == '>') {
      start_tag(tag_of(name_), r_, t_, true);
      state_ = State::text;
      return at + 1;
    }
    state_ = State::attrs;
    return at;
  case State::bang:
    // The mark may be cut, so it grows by one character at a time: "[CD" still begins "[CDATA["
    // and waits, while "D" begins neither mark. The deciding character is handed back to
    // `skip_tag` in case it is the ">" itself.
    marker_ += bytes[at];
    if (marker_ == "--") {
      state_ = State::comment;
    } else if (marker_ == "[CDATA[") {
      state_ = State::cdata;
    } else if (!std::string_view("--").starts_with(marker_) &&
               !std::string_view("[CDATA[").starts_with(marker_)) {
      state_ = State::skip_tag;
      return at;
    }
    return at + 1;
  case State::comment:
  case State::cdata:
  case State::pi: {
    const std::string_view close = state_ == State::comment ? "-->"
                                   : state_ == State::cdata ? "]]>"
                                                            : "?>";
    const std::size_t end = close_of(bytes, at, close);
    if (end == std::string_view::npos) {
      return bytes.size();
    }
    // The count includes the "]]" before the final ">": an empty section gives 2 and leaves the
    // value empty, one holding "5" gives 3.
    if (state_ == State::cdata && construct_bytes_ > close.size() - 1) {
      value_text_ = value_text_ || in_value_;
    }
    state_ = State::text;
    return end + 1;
  }
  case State::skip_tag: {
    const auto* found =
        static_cast<const char*>(std::memchr(bytes.data() + at, '>', bytes.size() - at));
    if (found == nullptr) {
      return bytes.size();
    }
    state_ = State::text;
    return static_cast<std::size_t>(found - bytes.data()) + 1;
  }
  }
  return bytes.size();
}

} // namespace lanternix::agent::attachments
