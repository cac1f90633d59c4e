// The rows of a result, kept packed.
//
// A JSON value takes 16 bytes whatever it holds, and a row of them another allocation, so a
// large result held as values outweighs the JSON text it becomes by more than half again. A
// `RowTable` keeps each row as a few tagged bytes per cell (small integers in a byte or two,
// strings as their length and bytes) in blocks of up to 64 KiB, about the size of the text, and
// hands rows back as `Row` values equal to those appended: the same kinds (a signed and an
// unsigned integer stay apart, a double keeps every bit), the same strings, keys and order.
// Rows are appended whole and never changed in place.
#pragma once

#include "base/json_text.hpp"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace lanternix::engines {

using Row = std::vector<boost::json::value>;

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

  std::vector<std::string> blocks_;
  std::vector<Start> starts_;
  std::size_t text_bytes_ = 0;
};

} // namespace lanternix::engines
