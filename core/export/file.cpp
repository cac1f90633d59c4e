#include "core/export/file.hpp"

#include "base/json_text.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace lanternix::core {

namespace json = boost::json;

namespace {

constexpr std::size_t buffer_size = 8192;

// The open file and the bytes not yet written to it.
class BufferedFile {
public:
  static std::expected<BufferedFile, std::error_code> create(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    return BufferedFile(fd);
  }
  BufferedFile(BufferedFile&& other) noexcept
      : fd_(other.fd_), pending_(std::move(other.pending_)) {
    other.fd_ = -1;
  }
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;
  BufferedFile& operator=(BufferedFile&&) = delete;
  ~BufferedFile() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  // The buffer the writers append to; `flush_when_full` empties it at 8 KiB.
  std::string& pending() { return pending_; }

  std::expected<void, std::error_code> flush_when_full() {
    return pending_.size() >= buffer_size ? flush() : std::expected<void, std::error_code>();
  }

  std::expected<void, std::error_code> finish() {
    if (auto flushed = flush(); !flushed) {
      return flushed;
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    return {};
  }

private:
  explicit BufferedFile(int fd) : fd_(fd) { pending_.reserve(2 * buffer_size); }

  std::expected<void, std::error_code> flush() {
    std::size_t done = 0;
    while (done < pending_.size()) {
      const ssize_t wrote = ::write(fd_, pending_.data() + done, pending_.size() - done);
      if (wrote < 0) {
        if (errno == EINTR) {
          continue;
        }
        return std::unexpected(std::error_code(errno, std::generic_category()));
      }
      done += static_cast<std::size_t>(wrote);
    }
    pending_.clear();
    return {};
  }

  int fd_ = -1;
  std::string pending_;
};

void append_indent(std::string& out, std::size_t depth) {
  out.append(2 * depth, ' ');
}

void append_string(std::string& out, std::string_view text) {
  out += base::to_json_text(json::value(text));
}

// The union of the object documents' keys, each at its first appearance.
std::vector<std::string> document_keys(const std::vector<json::value>& docs) {
  std::vector<std::string> keys;
  json::object seen;
  for (const json::value& doc : docs) {
    if (const auto* object = doc.if_object()) {
      for (const auto& member : *object) {
        if (seen.emplace(member.key(), nullptr).second) {
          keys.emplace_back(member.key());
        }
      }
    }
  }
  return keys;
}

using Written = std::expected<std::uint64_t, std::error_code>;

Written write_csv_table(BufferedFile& file, const engines::StatementResult& result) {
  std::vector<std::string> fields;
  for (const engines::Column& column : result.columns) {
    fields.push_back(csv_neutralised(column.name));
  }
  append_csv_record(file.pending(), fields);
  for (const engines::Row& row : result.rows) {
    fields.clear();
    for (const json::value& cell : row) {
      fields.push_back(csv_cell_text(cell));
    }
    append_csv_record(file.pending(), fields);
    if (auto flushed = file.flush_when_full(); !flushed) {
      return std::unexpected(flushed.error());
    }
  }
  return result.rows.size();
}

Written write_csv_documents(BufferedFile& file, const std::vector<json::value>& docs) {
  const std::vector<std::string> keys = document_keys(docs);
  std::vector<std::string> fields;
  for (const std::string& key : keys) {
    fields.push_back(csv_neutralised(key));
  }
  append_csv_record(file.pending(), fields);
  for (const json::value& doc : docs) {
    fields.clear();
    const auto* object = doc.if_object();
    for (const std::string& key : keys) {
      const json::value* value = object ? object->if_contains(key) : nullptr;
      fields.push_back(value ? csv_cell_text(*value) : std::string());
    }
    append_csv_record(file.pending(), fields);
    if (auto flushed = file.flush_when_full(); !flushed) {
      return std::unexpected(flushed.error());
    }
  }
  return docs.size();
}

// "[", then each element on its own lines, then "]"; "[]" for none.
template <typename Items, typename Element>
Written write_json_list(BufferedFile& file, const Items& items, Element element) {
  if (items.empty()) {
    file.pending() += "[]";
    return 0;
  }
  file.pending() += "[\n";
  std::size_t i = 0;
  for (const auto& item : items) {
    append_indent(file.pending(), 1);
    append_pretty_json(file.pending(), element(item), 1);
    file.pending() += ++i < items.size() ? ",\n" : "\n";
    if (auto flushed = file.flush_when_full(); !flushed) {
      return std::unexpected(flushed.error());
    }
  }
  file.pending() += "]";
  return items.size();
}

Written write_result(BufferedFile& file, const engines::StatementResult& result,
                     ExportFormat format) {
  const bool table = is_tabular(result);
  if (format == ExportFormat::csv) {
    return table ? write_csv_table(file, result) : write_csv_documents(file, *result.docs);
  }
  if (table) {
    return write_json_list(file, result.rows, [&](const engines::Row& row) {
      return json::value(row_object(result.columns, row));
    });
  }
  return write_json_list(file, *result.docs, [](const json::value& doc) { return doc; });
}

} // namespace

ExportFormat export_format(std::string_view text) {
  return text == "json" ? ExportFormat::json : ExportFormat::csv;
}

void append_pretty_json(std::string& out, const json::value& value, std::size_t depth) {
  if (const auto* array = value.if_array()) {
    if (array->empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < array->size(); ++i) {
      append_indent(out, depth + 1);
      append_pretty_json(out, (*array)[i], depth + 1);
      out += i + 1 < array->size() ? ",\n" : "\n";
    }
    append_indent(out, depth);
    out += ']';
    return;
  }
  if (const auto* object = value.if_object()) {
    if (object->empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    std::size_t i = 0;
    for (const auto& member : *object) {
      append_indent(out, depth + 1);
      append_string(out, member.key());
      out += ": ";
      append_pretty_json(out, member.value(), depth + 1);
      out += ++i < object->size() ? ",\n" : "\n";
    }
    append_indent(out, depth);
    out += '}';
    return;
  }
  out += base::to_json_text(value);
}

json::object row_object(const std::vector<engines::Column>& columns, const engines::Row& row) {
  json::object object;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    object[columns[i].name] = i < row.size() ? row[i] : json::value(nullptr);
  }
  return object;
}

bool is_tabular(const engines::StatementResult& result) {
  return !result.docs || !result.columns.empty();
}

std::expected<std::uint64_t, ExportWriteError>
write_export_file(const std::filesystem::path& path, const engines::StatementResult& result,
                  ExportFormat format) {
  auto file = BufferedFile::create(path);
  if (!file) {
    return std::unexpected(ExportWriteError{ExportWriteError::Step::open, file.error()});
  }
  auto written = write_result(*file, result, format);
  if (!written) {
    return std::unexpected(ExportWriteError{ExportWriteError::Step::write, written.error()});
  }
  if (auto finished = file->finish(); !finished) {
    return std::unexpected(ExportWriteError{ExportWriteError::Step::write, finished.error()});
  }
  return *written;
}

} // namespace lanternix::core
