/*
 * Registers the two export methods and, for requests with `inline` true, turns an export that
 * writes a file into an answer that carries the file's bytes. Both handlers look at `inline`
 * first: without it the path from the request goes to the exporter; with it they hand
 * inline_export a callback that accepts a path. inline_export creates a folder, awaits the
 * callback and lets inline_answer read the file back before the folder guard is destroyed.
 * Failures travel back through the steps as RpcError values.
 */
#include "core/export/inline.hpp"

#include "base/base64.hpp"
#include "core/core.hpp"
#include "core/gate/audit_log.hpp"
#include "core/language.hpp"
#include "core/params.hpp"

#include <array>
#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <sodium.h>
#include <system_error>

namespace lanternix::core {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

std::string random_uuid() {
  std::array<unsigned char, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  // Sets the version 4 bits of a random UUID and keeps the low half of the byte: 0xAB becomes
  // 0x4B.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  // Sets the top two bits to the variant 10: 0xFF becomes 0xBF.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before these bytes give the usual groups of 8, 4, 4, 4 and 12 hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      text += '-';
    }
    text += fmt::format("{:02x}", bytes[i]);
  }
  return text;
}

// The match is case-sensitive, so "JSON" gets the generic type.
std::string_view mime_of(std::string_view format) {
  if (format == "json") {
    return "application/json";
  }
  if (format == "csv") {
    return "text/csv";
  }
  return "application/octet-stream";
}

RpcError system_failure(const std::error_code& error) {
  return rpc_error("internal", error.message());
}

// Removes the folder when the export is over, whatever happened.
struct FolderGone {
  std::filesystem::path folder;
  ~FolderGone() {
    // The error_code overload reports failure without a filesystem_error, which would end the
    // program if it left a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

RpcResult inline_answer(RpcResult exported, const std::filesystem::path& file,
                        const std::string& name, std::string_view format) {
  // A failed export may have left no file, so its error goes back before the file is looked at.
  if (!exported) {
    return exported;
  }
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  if (error) {
    return std::unexpected(system_failure(error));
  }
  // Checked before reading, so an oversized file is not loaded into memory. The limit counts raw
  // bytes and a file of exactly 48 MiB passes; as Base64 that is 64 MiB of text.
  if (size > inline_export_limit) {
    return std::unexpected(bilingual_error(
        "too_large", "文件有 {} MB，太大了，不能传到平板：请在电脑上导出",
        "The file is {} MB, too large to send to the tablet: export it on the computer",
        {std::to_string(size / 1048576)}));
  }
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that did not open has failbit set without eofbit and is caught here.
  if (!in.good() && !in.eof()) {
    return std::unexpected(rpc_error("internal", "could not read the exported file"));
  }
  json::object answer = exported->is_object() ? exported->as_object() : json::object{};
  answer["name"] = name;
  answer["mime"] = mime_of(format);
  answer["size"] = static_cast<std::uint64_t>(size);
  answer["data"] = base::base64_encode(bytes);
  // The temporary path means nothing to the caller, since the folder is gone once the export ends.
  answer.erase("path");
  return answer;
}

} // namespace

// Only single ASCII bytes and C1 pairs are replaced, so other UTF-8 text passes unchanged: "../x"
// becomes ".._x".
std::string inline_export_name(std::string_view name, std::string_view format) {
  std::string cleaned;
  std::size_t i = 0;
  while (i < name.size()) {
    // With a signed char, UTF-8 bytes from 0x80 up would be negative and count as below 32.
    const auto byte = static_cast<unsigned char>(name[i]);
    // C1 controls (U+0080 to U+009F) are the two bytes C2 80 to C2 9F in UTF-8.
    if (byte == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
      cleaned += '_';
      i += 2;
      continue;
    }
    cleaned += (byte == '/' || byte == '\\' || byte < 32 || byte == 127) ? '_' : name[i];
    ++i;
  }
  // "." and ".." would name the folder itself or its parent, not a file in it.
  if (cleaned.empty() || cleaned == "." || cleaned == "..") {
    return fmt::format("export.{}", format);
  }
  return cleaned;
}

asio::awaitable<RpcResult> inline_export(Core& core, std::optional<std::string> name,
                                         std::string format, ExportToPath export_to) {
  // A folder of its own keeps simultaneous exports with the same file name apart.
  const auto folder = core.data_dir / "tmp" / random_uuid();
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    co_return std::unexpected(system_failure(error));
  }
  // Lives in the coroutine frame, so the folder goes only after inline_answer has read the file,
  // and also when the export throws.
  FolderGone cleanup{folder};
  const auto file_name = inline_export_name(name.value_or(""), format);
  const auto file = folder / file_name;
  auto exported = co_await export_to(file);
  co_return inline_answer(std::move(exported), file, file_name, format);
}

namespace {

// The parameters an export operation reads, picked from the request in the order it lists them.
Rpc<json::object> export_params(const json::value& params, bool with_path) {
  json::object picked;
  auto conn_id = param_text(params, "connId");
  if (!conn_id) {
    return std::unexpected(conn_id.error());
  }
  picked["connId"] = *conn_id;
  auto db = param_text_opt(params, "db");
  // A missing database is passed on as an explicit null.
  picked["db"] = db ? json::value(*db) : json::value(nullptr);
  auto stmt = param_text(params, "stmt");
  if (!stmt) {
    return std::unexpected(stmt.error());
  }
  picked["stmt"] = *stmt;
  // The inline form leaves both out here: export_method adds the format, and its callback adds the
  // path.
  if (with_path) {
    auto format = param_text(params, "format");
    if (!format) {
      return std::unexpected(format.error());
    }
    picked["format"] = *format;
    auto path = param_text(params, "path");
    if (!path) {
      return std::unexpected(path.error());
    }
    picked["path"] = *path;
  }
  return picked;
}

asio::awaitable<RpcResult> export_method(const ExportResult& export_result, Call& call) {
  if (!param_bool(call.params, "inline", false)) {
    auto picked = export_params(call.params, true);
    if (!picked) {
      co_return std::unexpected(picked.error());
    }
    co_return co_await export_result(call, std::move(*picked));
  }
  auto format = param_text(call.params, "format");
  if (!format) {
    co_return std::unexpected(format.error());
  }
  auto picked = export_params(call.params, false);
  if (!picked) {
    co_return std::unexpected(picked.error());
  }
  auto name = param_text_opt(call.params, "name").value_or(fmt::format("export.{}", *format));
  picked->insert_or_assign("format", *format);
  // The callback refers to locals of this coroutine, which stay alive because it is suspended
  // until inline_export finishes.
  co_return co_await inline_export(
      *call.core, std::move(name), *format,
      [&](const std::filesystem::path& path) -> asio::awaitable<RpcResult> {
        // Works on a copy, so the picked parameters stay unchanged.
        auto with_path = *picked;
        with_path["path"] = path.string();
        co_return co_await export_result(call, std::move(with_path));
      });
}

asio::awaitable<RpcResult> audit_export_method(Call& call) {
  if (!param_bool(call.params, "inline", false)) {
    auto filter = param_json(call.params, "filter");
    auto path = param_text(call.params, "path");
    if (!path) {
      co_return std::unexpected(path.error());
    }
    co_return co_await export_audit_csv(call.core, call.scope, std::move(filter),
                                        std::filesystem::path(*path));
  }
  auto name = audit_export_name(param_text_opt(call.params, "name"));
  auto filter = param_json(call.params, "filter");
  co_return co_await inline_export(
      *call.core, std::move(name), "csv",
      [&](const std::filesystem::path& path) -> asio::awaitable<RpcResult> {
        co_return co_await export_audit_csv(call.core, call.scope, filter, path);
      });
}

} // namespace

void add_export_method(MethodTable& table, ExportResult export_result) {
  // export_method gets a reference to the function held in this closure, so the closure must
  // outlive every call still running.
  table.add("export", [export_result = std::move(export_result)](Call& call) {
    return export_method(export_result, call);
  });
}

void add_audit_export_method(MethodTable& table) {
  table.add("team.audit.export", audit_export_method);
}

} // namespace lanternix::core
