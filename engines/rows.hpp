// The rows of a result, kept packed.
//
// A JSON value takes 16 bytes whatever it holds, and a row of them another allocation, so a
// large result held as values outweighs the JSON text it becomes by more than half again. A
// `RowTable` keeps each row as a few tagged bytes per cell (small integers in a byte or two,
// strings as their length and bytes) in blocks of up to 64 KiB, about the size of the text, and
// hands rows back as `Row` values equal to those appended: the same kinds (a signed and an
// unsigned integer stay apart, a double keeps every bit), the same strings, keys and order.
// Rows are appended whole and never changed in place, either as `Row` values or, for an engine
// that reads cells straight from its driver's buffers, as a `PackedRow` built cell by cell,
// which costs no JSON value and no allocation per cell.
#pragma once

#include "base/json_text.hpp"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lanternix::engines {

using Row = std::vector<boost::json::value>;

// One row's cells packed as they arrive; the same cells as a `Row` of the same values would
// hold. Kept and cleared between rows so that its buffer is reused.
class PackedRow {
public:
  void clear();
  void null();
  void boolean(bool value);
  void integer(std::int64_t number);
  void integer(std::uint64_t number);
  void number(double number);
  void string(std::string_view text);
  // A string that base::plain_json_ascii passed.
  void plain_string(std::string_view text);
  // Numbers whose text is already what the JSON text of their value is, kept as that text, so
  // that writing them takes a copy instead of printing them again; they read back as the value.
  // `digits`: a safe integer's, with no plus sign, no leading zero and no "-0". `text`: what
  // base::format_js_number writes for a finite double.
  void integer_text(std::string_view digits);
  void number_text(std::string_view text);
  // {"$hex": two lower-case hex digits per byte}.
  void hex(std::string_view bytes);
  void value(const boost::json::value& value);

  std::size_t cells() const { return cells_; }
  // The bytes of its strings (a hex object's not counted) and 8 more per cell, as a budget of
  // cell bytes reckons a row.
  std::uint64_t budget_bytes() const { return budget_bytes_; }
  // The row as values.
  Row row() const;

private:
  friend class RowTable;
  void tagged_text(char tag, std::string_view text);
  std::string bytes_; // the cells packed, without the row's count in front
  std::size_t cells_ = 0;
  std::size_t text_bytes_ = 0;
  std::uint64_t budget_bytes_ = 0;
};

class RowTable {
public:
  RowTable() = default;
  RowTable(std::initializer_list<Row> rows);
  RowTable(const std::vector<Row>& rows); // NOLINT: a list of rows is a table of them

  std::size_t size() const { return starts_.size(); }
  bool empty() const { return starts_.empty(); }
  // Room for `rows` more row positions (the cells' bytes grow block by block anyway).
  void reserve(std::size_t rows) { starts_.reserve(rows); }

  void push_back(const Row& row);
  void push_back(const PackedRow& row);
  template <typename... Args> void emplace_back(Args&&... args) {
    push_back(Row(std::forward<Args>(args)...));
  }

  // Copies of the rows as appended.
  Row operator[](std::size_t index) const;
  Row at(std::size_t index) const; // std::out_of_range past the end
  Row front() const { return (*this)[0]; }
  Row back() const { return (*this)[size() - 1]; }

  class const_iterator {
  public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Row;

    const_iterator() = default;
    Row operator*() const { return (*table_)[index_]; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++index_;
      return before;
    }
    bool operator==(const const_iterator& other) const { return index_ == other.index_; }

  private:
    friend class RowTable;
    const_iterator(const RowTable* table, std::size_t index) : table_(table), index_(index) {}
    const RowTable* table_ = nullptr;
    std::size_t index_ = 0;
  };
  using iterator = const_iterator;
  using value_type = Row;
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  // The rows as a JSON array of arrays, written as `base::to_json_text` writes that array.
  void write_json(base::JsonTextWriter& out) const;
  // The rows [from, to) of that array without its brackets, each after a comma but the first
  // row's: the array written in parts is the array written whole.
  void write_json_rows(base::JsonTextWriter& out, std::size_t from, std::size_t to) const;
  // About the length of that text, as `base::expected_json_length` reckons it.
  std::size_t text_bytes() const { return text_bytes_ + 2; }
  // The rows as a JSON array of arrays; the table is left empty, each block given up as soon as
  // its rows are out.
  boost::json::array take_json();

  friend bool operator==(const RowTable& a, const RowTable& b);

private:
  struct Start {
    std::uint32_t block;
    std::uint32_t offset;
  };
  const char* row_bytes(std::size_t index) const;
  // Where a new row of `bytes` packed bytes goes, its start recorded.
  char* place_row(std::size_t bytes);

  std::vector<std::string> blocks_;
  std::vector<Start> starts_;
  std::size_t text_bytes_ = 0;
};

} // namespace lanternix::engines
