/*
 * Keeps table rows as compact tagged bytes instead of JSON values, and turns them back into values
 * or straight into JSON text. PackedRow gathers the cells of one row, and RowTable copies finished
 * rows into growing blocks, remembering for each row its block and offset. Writing goes in two
 * steps throughout: the exact size is worked out first, then the bytes are put through a bare
 * pointer, so the size and put functions must agree. Reading walks a pointer forward through the
 * same layout, each reader leaving it just past what it read. Beside the bytes run estimates of
 * the JSON text's length, and in PackedRow also a budget count.
 */
#include "engines/rows.hpp"

#include <algorithm>
#include <bit>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace lanternix::engines {

namespace {

namespace json = boost::json;

// Rows are packed into blocks that double from the first size to the most, so that a result of
// a row or two stays small and a large one moves no bytes as it grows; a row longer than the
// next block gets a block of its own.
constexpr std::size_t first_block_bytes = 1024;
constexpr std::size_t most_block_bytes = 64 * 1024;
// What a cell costs of a budget of cell bytes besides its text.
constexpr std::uint64_t cell_budget_bytes = 8;

// A row is its cell count and its cells; a cell is one of these tags and what follows it:
// integers as variable-length numbers (a signed one zig-zagged), a double as its eight bytes,
// a string as its length and bytes, an array as its count and items, an object as its count and
// key-value pairs.
// A number kept as its JSON text is a text after its own tag, read back as a signed integer or
// a double; a plain string is a string known to need no escape.
enum class Tag : char {
  Null,
  False,
  True,
  Signed,
  Unsigned,
  Double,
  String,
  Array,
  Object,
  // pack produces only the tags above; this one and those below come from PackedRow's text
  // methods. One value can therefore have two packings, which rules out comparing rows by their
  // bytes.
  SignedText,
  DoubleText,
  PlainString
};

char* put_tag(char* out, Tag tag) {
  *out = static_cast<char>(tag);
  return out + 1;
}

std::size_t varint_size(std::uint64_t n) {
  // Seven bits go into each byte, rounded up: 300 needs 9 bits, and (9 + 6) / 7 gives 2 bytes; the
  // largest number takes 10. Zero has a bit width of 0 and would come out as no bytes, so the
  // small case covers it too.
  return n < 128 ? 1 : static_cast<std::size_t>(std::bit_width(n) + 6) / 7;
}

// Lowest seven bits first, with the top bit set on each byte that has another after it: 300
// becomes 172 (44 with the top bit) and then 2.
char* put_varint(char* out, std::uint64_t n) {
  while (n >= 128) {
    *out++ = static_cast<char>(n | 128);
    n >>= 7;
  }
  *out++ = static_cast<char>(n);
  return out;
}

// Reads back 172, 2 as 44 + (2 << 7) = 300. The first byte below 128 is the only thing that ends
// the loop, so the pointer must stand at a number written by put_varint.
std::uint64_t get_varint(const char*& at) {
  std::uint64_t n = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(*at++);
    n |= static_cast<std::uint64_t>(byte & 127) << shift;
    if (byte < 128) {
      return n;
    }
  }
}

std::uint64_t zigzag(std::int64_t n) {
  // Folds the sign into the lowest bit so that small negative numbers stay short: 0, -1, 1, -2
  // become 0, 1, 2, 3. The shift left is done unsigned to keep large numbers from overflowing, and
  // the shift right spreads the sign over all bits.
  return (static_cast<std::uint64_t>(n) << 1) ^ static_cast<std::uint64_t>(n >> 63);
}

std::int64_t unzigzag(std::uint64_t n) {
  // An odd number was negative: 3 gives 1 ^ -1 = -2.
  return static_cast<std::int64_t>(n >> 1) ^ -static_cast<std::int64_t>(n & 1);
}

// The bytes a value takes packed.
std::size_t packed_size(const json::value& value) {
  switch (value.kind()) {
  case json::kind::null:
  case json::kind::bool_:
    return 1;
  case json::kind::int64:
    return 1 + varint_size(zigzag(value.get_int64()));
  case json::kind::uint64:
    return 1 + varint_size(value.get_uint64());
  case json::kind::double_:
    return 1 + sizeof(double);
  case json::kind::string:
    return 1 + varint_size(value.get_string().size()) + value.get_string().size();
  case json::kind::array: {
    std::size_t size = 1 + varint_size(value.get_array().size());
    for (const auto& item : value.get_array()) {
      size += packed_size(item);
    }
    return size;
  }
  case json::kind::object: {
    std::size_t size = 1 + varint_size(value.get_object().size());
    for (const auto& [key, item] : value.get_object()) {
      // A key carries no tag, because it can only be a text.
      size += varint_size(key.size()) + key.size() + packed_size(item);
    }
    return size;
  }
  }
  return 1;
}

char* put_text(char* out, std::string_view text) {
  out = put_varint(out, text.size());
  std::copy(text.begin(), text.end(), out);
  return out + text.size();
}

// The view points into the packed bytes and lasts only as long as they stay in place.
std::string_view get_text(const char*& at) {
  const std::size_t length = get_varint(at);
  const std::string_view text(at, length);
  at += length;
  return text;
}

char* put_double(char* out, double number) {
  // Going through the bits keeps the double exact, and the bytes are put lowest first whatever the
  // machine's own order.
  const auto bits = std::bit_cast<std::uint64_t>(number);
  for (int i = 0; i < 8; ++i) {
    *out++ = static_cast<char>(bits >> (8 * i));
  }
  return out;
}

char* pack(char* out, const json::value& value) {
  switch (value.kind()) {
  case json::kind::null:
    out = put_tag(out, Tag::Null);
    return out;
  case json::kind::bool_:
    out = put_tag(out, value.get_bool() ? Tag::True : Tag::False);
    return out;
  case json::kind::int64:
    out = put_tag(out, Tag::Signed);
    return put_varint(out, zigzag(value.get_int64()));
  case json::kind::uint64:
    out = put_tag(out, Tag::Unsigned);
    return put_varint(out, value.get_uint64());
  case json::kind::double_:
    return put_double(put_tag(out, Tag::Double), value.get_double());
  case json::kind::string:
    out = put_tag(out, Tag::String);
    return put_text(out, value.get_string());
  case json::kind::array:
    out = put_tag(out, Tag::Array);
    out = put_varint(out, value.get_array().size());
    for (const auto& item : value.get_array()) {
      out = pack(out, item);
    }
    return out;
  case json::kind::object:
    out = put_tag(out, Tag::Object);
    out = put_varint(out, value.get_object().size());
    for (const auto& [key, item] : value.get_object()) {
      out = put_text(out, key);
      out = pack(out, item);
    }
    return out;
  }
  return out;
}

double get_double(const char*& at) {
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) {
    // The step through unsigned char keeps a byte of 128 or more from being sign-extended over the
    // higher bits.
    bits |= static_cast<std::uint64_t>(static_cast<unsigned char>(*at++)) << (8 * i);
  }
  return std::bit_cast<double>(bits);
}

template <typename Number> Number number_of(std::string_view text) {
  Number number{};
  // On failure from_chars leaves its target alone, so a text that holds no number, or one out of
  // range for the type, reads as zero.
  std::from_chars(text.data(), text.data() + text.size(), number);
  return number;
}

// Nested arrays and objects are read by recursion, and the pointer ends just past the whole value,
// so the caller can read the next one at once.
json::value unpack(const char*& at) {
  switch (static_cast<Tag>(*at++)) {
  case Tag::Null:
    return nullptr;
  case Tag::False:
    return false;
  case Tag::True:
    return true;
  case Tag::Signed:
    return unzigzag(get_varint(at));
  case Tag::Unsigned:
    return get_varint(at);
  case Tag::Double:
    return get_double(at);
  case Tag::String:
  case Tag::PlainString:
    return json::string(get_text(at));
  case Tag::SignedText:
    return number_of<std::int64_t>(get_text(at));
  case Tag::DoubleText:
    return number_of<double>(get_text(at));
  case Tag::Array: {
    json::array items;
    const std::size_t count = get_varint(at);
    items.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      items.push_back(unpack(at));
    }
    return items;
  }
  case Tag::Object: {
    json::object members;
    const std::size_t count = get_varint(at);
    members.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      // The key is read in a statement of its own because the order in which call arguments are
      // evaluated is not fixed; within one call the value might be read before its key.
      const std::string_view key = get_text(at);
      members.emplace(key, unpack(at));
    }
    return members;
  }
  }
  return nullptr;
}

// Declared ahead because the two writers call each other for nested arrays.
void write_packed(base::JsonTextWriter& out, const char*& at);

// A count and that many packed values (an array's items, a row's cells) as a JSON array.
void write_packed_items(base::JsonTextWriter& out, const char*& at) {
  // The count is read before the writer starts, so the pointer already stands at the first item
  // when the callback, which shares it, is first called.
  out.array(get_varint(at), [&](std::size_t) { write_packed(out, at); });
}

// The text of one packed value, byte for byte what base::to_json_text writes for the value.
void write_packed(base::JsonTextWriter& out, const char*& at) {
  switch (static_cast<Tag>(*at++)) {
  case Tag::Null:
    out.literal("null");
    return;
  case Tag::False:
    out.literal("false");
    return;
  case Tag::True:
    out.literal("true");
    return;
  case Tag::Signed:
    out.integer(unzigzag(get_varint(at)));
    return;
  case Tag::Unsigned:
    out.integer(get_varint(at));
    return;
  case Tag::Double:
    out.number(get_double(at));
    return;
  case Tag::String:
    out.string(get_text(at));
    return;
  case Tag::SignedText:
  case Tag::DoubleText:
    // The kept text goes out unchanged, so a number looks just as it was given, with no parsing
    // and formatting in between.
    out.literal(get_text(at));
    return;
  case Tag::PlainString:
    // The quotes are added by hand so that the text need not be searched for characters to escape.
    out.put('"');
    out.literal(get_text(at));
    out.put('"');
    return;
  case Tag::Array:
    write_packed_items(out, at);
    return;
  case Tag::Object: {
    out.put('{');
    const std::size_t count = get_varint(at);
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) {
        out.put(',');
      }
      out.string(get_text(at));
      out.put(':');
      write_packed(out, at);
    }
    out.put('}');
    return;
  }
  }
}

// A packed row as a `Row` or straight as a JSON array.
template <typename Cells> Cells unpack_row(const char* at) {
  Cells row;
  const std::size_t count = get_varint(at);
  row.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    row.push_back(unpack(at));
  }
  return row;
}

// Room for `most` more bytes at the end of `bytes`; `done` cuts it back to what was written.
char* room(std::string& bytes, std::size_t most) {
  const std::size_t at = bytes.size();
  // The new bytes have no set content until they are written, which saves filling them with zeros
  // first.
  bytes.resize_and_overwrite(at + most, [](char*, std::size_t size) { return size; });
  // Taken after the resize, which may have moved the buffer. The pointer holds only until the
  // string grows again.
  return bytes.data() + at;
}

void done(std::string& bytes, const char* end) {
  bytes.resize(static_cast<std::size_t>(end - bytes.data()));
}

template <typename Rows> void append_all(RowTable& table, const Rows& rows) {
  table.reserve(rows.size());
  for (const Row& row : rows) {
    table.push_back(row);
  }
}

} // namespace

void PackedRow::clear() {
  // All four are reset together, as the counts describe these bytes. The string keeps its buffer,
  // so one PackedRow can serve row after row.
  bytes_.clear();
  cells_ = 0;
  text_bytes_ = 0;
  budget_bytes_ = 0;
}

void PackedRow::null() {
  bytes_.push_back(static_cast<char>(Tag::Null));
  ++cells_;
  // Five is the length of "false", the longest of the three literals, and is used for null, true
  // and false alike.
  text_bytes_ += 5;
  budget_bytes_ += cell_budget_bytes;
}

void PackedRow::boolean(bool value) {
  bytes_.push_back(static_cast<char>(value ? Tag::True : Tag::False));
  ++cells_;
  text_bytes_ += 5;
  budget_bytes_ += cell_budget_bytes;
}

// Numbers, the cells most rows hold most of, are packed without a value made of them first.
void PackedRow::integer(std::int64_t number) {
  const std::uint64_t packed = zigzag(number);
  // The room is made first, then tag and number are put, and done sets the length from the end
  // pointer. The string is passed to done by reference, so it is seen after it has grown. For -1
  // this adds two bytes, the tag and a 1.
  done(bytes_, put_varint(put_tag(room(bytes_, 1 + varint_size(packed)), Tag::Signed), packed));
  ++cells_;
  text_bytes_ += base::expected_json_length(json::value(number));
  budget_bytes_ += cell_budget_bytes;
}

void PackedRow::integer(std::uint64_t number) {
  done(bytes_, put_varint(put_tag(room(bytes_, 1 + varint_size(number)), Tag::Unsigned), number));
  ++cells_;
  text_bytes_ += base::expected_json_length(json::value(number));
  budget_bytes_ += cell_budget_bytes;
}

void PackedRow::number(double number) {
  done(bytes_, put_double(put_tag(room(bytes_, 1 + sizeof number), Tag::Double), number));
  ++cells_;
  text_bytes_ += base::expected_json_length(json::value(number));
  budget_bytes_ += cell_budget_bytes;
}

// Shared by the four text forms. It counts the cell but leaves text_bytes_ and budget_bytes_ to
// the caller, because strings have quotes and are charged by length, while numbers kept as text
// are not.
void PackedRow::tagged_text(char tag, std::string_view text) {
  char* out = put_tag(room(bytes_, 1 + varint_size(text.size()) + text.size()), Tag{tag});
  done(bytes_, put_text(out, text));
  ++cells_;
}

void PackedRow::string(std::string_view text) {
  tagged_text(static_cast<char>(Tag::String), text);
  // Two for the quotes. Escapes are not foreseen, so the estimate can fall short. The text abc
  // adds 5 here and 8 + 3 = 11 to the budget.
  text_bytes_ += text.size() + 2;
  budget_bytes_ += cell_budget_bytes + text.size();
}

// The caller must know that the text holds nothing JSON would escape, such as a quote, a backslash
// or a control character, because write_packed puts it between quotes as it is.
void PackedRow::plain_string(std::string_view text) {
  tagged_text(static_cast<char>(Tag::PlainString), text);
  text_bytes_ += text.size() + 2;
  budget_bytes_ += cell_budget_bytes + text.size();
}

void PackedRow::integer_text(std::string_view digits) {
  // The digits must already be a valid JSON number, since they reach the output verbatim.
  tagged_text(static_cast<char>(Tag::SignedText), digits);
  text_bytes_ += digits.size();
  budget_bytes_ += cell_budget_bytes;
}

void PackedRow::number_text(std::string_view text) {
  tagged_text(static_cast<char>(Tag::DoubleText), text);
  text_bytes_ += text.size();
  budget_bytes_ += cell_budget_bytes;
}

void PackedRow::hex(std::string_view bytes) {
  static constexpr std::string_view key = "$hex";
  static constexpr char digits[] = "0123456789abcdef";
  const std::size_t length = 2 * bytes.size();
  // Packs the object {"$hex": "..."} without building it. The 3 stands for the object tag, the
  // member count and the key's length, one byte each; then come the key, the string tag, the
  // length and the digits. The bytes 0A FF give "0aff" and take 3 + 4 + 1 + 1 + 4 = 13 bytes.
  char* out = room(bytes_, 3 + key.size() + 1 + varint_size(length) + length);
  out = put_varint(put_tag(out, Tag::Object), 1);
  out = put_varint(put_tag(put_text(out, key), Tag::String), length);
  for (const char byte : bytes) {
    // Unsigned, because a negative char would give an index outside the digits.
    const auto b = static_cast<unsigned char>(byte);
    *out++ = digits[b >> 4];
    *out++ = digits[b & 15];
  }
  done(bytes_, out);
  ++cells_;
  // The 11 are the characters of {"$hex":""} around the digits, so 0aff comes to 15.
  text_bytes_ += length + 11;
  budget_bytes_ += cell_budget_bytes;
}

void PackedRow::value(const json::value& value) {
  done(bytes_, pack(room(bytes_, packed_size(value)), value));
  ++cells_;
  text_bytes_ += base::expected_json_length(value);
  // Only a cell that is itself a string is charged for its length; an array or object costs the
  // flat 8 whatever it holds.
  budget_bytes_ += cell_budget_bytes + (value.is_string() ? value.get_string().size() : 0);
}

Row PackedRow::row() const {
  Row cells;
  cells.reserve(cells_);
  const char* at = bytes_.data();
  // The bytes hold no count of their own, so cells_ says where the row ends; the count is put in
  // front only when the row enters a table.
  for (std::size_t i = 0; i < cells_; ++i) {
    cells.push_back(unpack(at));
  }
  return cells;
}

RowTable::RowTable(std::initializer_list<Row> rows) {
  append_all(*this, rows);
}

RowTable::RowTable(const std::vector<Row>& rows) {
  append_all(*this, rows);
}

// Makes space for one row of exactly this size and records where it starts; the caller must then
// fill all of it. Only the last block is tried, so what is left over in earlier blocks stays
// unused.
char* RowTable::place_row(std::size_t bytes) {
  if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < bytes) {
    const std::size_t next = blocks_.empty()
                                 ? first_block_bytes
                                 : std::min(blocks_.back().capacity() * 2, most_block_bytes);
    std::string block;
    // Sizes go 1024, 2048 and so on up to 65536. A first row of 3000 bytes gets at least 3000
    // instead of 1024, and the next block doubles from there.
    block.reserve(std::max(next, bytes));
    blocks_.push_back(std::move(block));
  }
  std::string& block = blocks_.back();
  const std::size_t offset = block.size();
  // A block number and an offset are kept instead of a pointer, so a start stays right when the
  // table itself is moved. The offset was taken before the block grows below.
  starts_.push_back(
      {static_cast<std::uint32_t>(blocks_.size() - 1), static_cast<std::uint32_t>(offset)});
  // Within the block's capacity: the bytes already packed never move.
  block.resize_and_overwrite(offset + bytes, [](char*, std::size_t size) { return size; });
  return block.data() + offset;
}

void RowTable::push_back(const Row& row) {
  // The first pass only measures, because place_row needs the full size before a byte is written;
  // the second packs into the place it gives.
  std::size_t bytes = varint_size(row.size());
  std::size_t text_bytes = 2; // as base::expected_json_length reckons the row's array
  for (const auto& cell : row) {
    bytes += packed_size(cell);
    // One more for each cell's comma, and the last line adds one for the comma after the row.
    text_bytes += base::expected_json_length(cell) + 1;
  }
  char* out = put_varint(place_row(bytes), row.size());
  for (const auto& cell : row) {
    out = pack(out, cell);
  }
  text_bytes_ += text_bytes + 1;
}

void RowTable::push_back(const PackedRow& row) {
  char* out = put_varint(place_row(varint_size(row.cells_) + row.bytes_.size()), row.cells_);
  // The cells are already in the table's layout, so putting the count in front and copying is
  // enough. The source row is left as it was, and the caller has to clear it before the next one.
  std::memcpy(out, row.bytes_.data(), row.bytes_.size());
  // Reckoned like the other push_back: brackets, cells, a comma per cell and one for the row. For
  // "abc" and null that is 2 + (5 + 5) + 2 + 1 = 15.
  text_bytes_ += 2 + row.text_bytes_ + row.cells_ + 1;
}

// The index is not checked here. The result points at the row's cell count, with the cells right
// behind it.
const char* RowTable::row_bytes(std::size_t index) const {
  const Start start = starts_[index];
  return blocks_[start.block].data() + start.offset;
}

Row RowTable::operator[](std::size_t index) const {
  // Unpacks the whole row on each call, so changing the returned row leaves the table as it is,
  // and a caller reading several cells should keep it.
  return unpack_row<Row>(row_bytes(index));
}

Row RowTable::at(std::size_t index) const {
  if (index >= size()) {
    throw std::out_of_range("RowTable::at");
  }
  return (*this)[index];
}

void RowTable::write_json(base::JsonTextWriter& out) const {
  out.put('[');
  write_json_rows(out, 0, size());
  out.put(']');
}

void RowTable::write_json_rows(base::JsonTextWriter& out, std::size_t from, std::size_t to) const {
  for (std::size_t i = from; i < to; ++i) {
    // Tests the row's place in the table and not in the range, so ranges written one after another
    // join up: rows 0 to 2 and then 2 to 5 give one list with its commas. An empty range writes
    // nothing.
    if (i > 0) {
      out.put(',');
    }
    const char* at = row_bytes(i);
    write_packed_items(out, at);
  }
}

json::array RowTable::take_json() {
  json::array rows;
  rows.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) {
    const std::uint32_t block = starts_[i].block;
    // Rows were placed in order and each block holds at least one, so a change of block number
    // means the former block has been read to its end.
    if (i > 0 && block != starts_[i - 1].block) {
      // Swapping with an empty string gives the memory back at once, which clear() would not do.
      // The packed blocks thus shrink away while the JSON grows; the last one goes with the reset
      // after the loop.
      std::string().swap(blocks_[starts_[i - 1].block]);
    }
    rows.push_back(unpack_row<json::array>(row_bytes(i)));
  }
  *this = RowTable();
  return rows;
}

bool operator==(const RowTable& a, const RowTable& b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Compares unpacked rows because equal values may be packed under different tags, such as
    // String and PlainString.
    if (a[i] != b[i]) {
      return false;
    }
  }
  return true;
}

} // namespace lanternix::engines
