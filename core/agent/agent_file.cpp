/*
 * Turns a tab id, a relative or absolute path and an action into one operation on a file of that
 * conversation. The path is first resolved and checked against the conversation folder, and only
 * then does the action choose between the desktop, a copy, an image preview and a full download.
 * The two reading actions open the file themselves and check its size both before and after
 * reading. All of this blocks, so the coroutine at the end takes the parameters apart and hands
 * the rest to a blocking job.
 */
#include "core/agent/agent_file.hpp"

#include "agent/child_env.hpp"
#include "base/async/blocking.hpp"
#include "base/base64.hpp"
#include "base/process.hpp"
#include "core/agent/chat_folder.hpp"
#include "core/core.hpp"
#include "core/desktop.hpp"
#include "core/params.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace lanternix::core {

namespace json = boost::json;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t preview_limit = 8'388'608;   // 8 MiB
// Base64 makes four characters of three bytes, so a file at this limit becomes 64 MiB of text in
// the answer.
constexpr std::uint64_t download_limit = 50'331'648; // 48 MiB

struct MimeRow {
  std::string_view extension;
  std::string_view mime;
};

// Extensions are in lower case because the lookup lowers the name's extension and then compares
// exactly; an upper-case row would never match.
constexpr MimeRow mime_table[] = {
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"pdf", "application/pdf"},
    {"csv", "text/csv"},
    {"md", "text/plain"},
    {"txt", "text/plain"},
    {"log", "text/plain"},
    {"sql", "text/plain"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"json", "application/json"},
    {"jsonl", "application/json"},
    {"ndjson", "application/json"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xlsm", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"zip", "application/zip"},
};

RpcError file_gone() {
  return bilingual_error("not_found", "文件不在了", "The file is gone");
}

RpcError not_ours() {
  return rpc_error("bad_request", "not a file of this conversation");
}

RpcError internal_error(std::string_view text) {
  return rpc_error("internal", text);
}

// The canonical file below the canonical conversation folder, with its path as text.
struct ConversationFile {
  fs::path path;
  std::string text;
};

// Compares whole path components, not characters: for folder /d/a and file /d/ab/f the walk stops
// at "a" against "ab", so the file is outside. The folder itself gives false too, as nothing of
// the file is left after it. Both paths must already be canonical, or ".." would count as an
// ordinary component.
bool lies_inside(const fs::path& file, const fs::path& folder) {
  auto [stop, at] = std::mismatch(folder.begin(), folder.end(), file.begin(), file.end());
  return stop == folder.end() && at != file.end();
}

Rpc<ConversationFile> resolve_file(const fs::path& data_dir, std::string_view tab_id,
                                   std::string_view path) {
  const auto folder = chat_folder(data_dir, tab_id);
  // System calls take a path only up to its first NUL, so a text containing one would name a
  // different file from the one it appears to name.
  if (!folder || path.find('\0') != std::string_view::npos) {
    return std::unexpected(file_gone());
  }
  std::error_code failed;
  // The folder is made canonical too; otherwise a link anywhere above it would make its own files
  // look as if they lay outside.
  const fs::path root = fs::canonical(*folder, failed);
  if (failed) {
    return std::unexpected(file_gone());
  }
  // An absolute path replaces the folder; it is judged like any other.
  const fs::path file = fs::canonical(root / fs::path(path), failed);
  if (failed) {
    return std::unexpected(file_gone());
  }
  // The location is judged before the type, and both failures give the same answer, so a caller
  // cannot tell what exists outside the folder.
  if (!lies_inside(file, root) || !fs::is_regular_file(file, failed)) {
    return std::unexpected(not_ours());
  }
  // The original path is kept for file access because a file name may hold bytes that are not
  // UTF-8; the text form is for the desktop calls and the MIME lookup.
  return ConversationFile{file, agent::valid_utf8(file.string())};
}

// The file opened for reading, refusing a link put in its place since the check, and its length.
struct OpenFile {
  base::UniqueFd fd;
  std::uint64_t size = 0;
};

Rpc<OpenFile> open_file(const fs::path& path) {
  // O_NOFOLLOW makes the open fail if the last component is now a link, and O_CLOEXEC keeps the
  // descriptor from programs started meanwhile.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    return std::unexpected(internal_error(std::strerror(errno)));
  }
  struct stat info {};
  // Asks the open descriptor, not the path, so type and length belong to the very file that will
  // be read.
  if (::fstat(fd.get(), &info) != 0) {
    return std::unexpected(internal_error(std::strerror(errno)));
  }
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(not_ours());
  }
  return OpenFile{std::move(fd), static_cast<std::uint64_t>(info.st_size)};
}

// At most `limit` + 1 bytes, so that a file grown since its length was read is still caught.
Rpc<std::string> read_all(const OpenFile& file, std::uint64_t limit) {
  std::string bytes;
  // Only a first guess at the capacity; the loop goes by what read returns, whether the file has
  // shrunk or grown.
  bytes.reserve(static_cast<std::size_t>(std::min(file.size, limit)));
  char buffer[65536];
  // Runs until the end of the file or until the limit is passed. The last read is appended whole,
  // so the result can exceed the limit by up to one buffer; callers must compare its size with the
  // limit.
  while (bytes.size() <= limit) {
    const ssize_t got = ::read(file.fd.get(), buffer, sizeof buffer);
    // A signal interrupted the read before it delivered anything, so it is simply repeated.
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return std::unexpected(internal_error(std::strerror(errno)));
    }
    if (got == 0) {
      break;
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

RpcError too_large(std::uint64_t size) {
  // Whole megabytes, rounded down: 60,000,000 bytes are reported as 57, and a file one byte over
  // the download limit as 48.
  const std::string megabytes = std::to_string(size / 1'048'576);
  return bilingual_error("too_large", "文件有 {} MB，太大了，不能传到平板",
                         "The file is {} MB, too large to send to the tablet", {megabytes});
}

RpcResult preview(const ConversationFile& file) {
  auto opened = open_file(file.path);
  if (!opened) {
    return std::unexpected(std::move(opened.error()));
  }
  const std::string mime = mime_for_name(file.text);
  const auto refused = [] { return rpc_error("bad_request", "not a previewable image"); };
  // The type is judged by the name alone. Checking the length here avoids reading a large file
  // just to refuse it.
  if (!mime.starts_with("image/") || opened->size > preview_limit) {
    return std::unexpected(refused());
  }
  auto bytes = read_all(*opened, preview_limit);
  if (!bytes) {
    return std::unexpected(std::move(bytes.error()));
  }
  // The file may have grown between fstat and the last read, so the bytes actually held are
  // checked again.
  if (bytes->size() > preview_limit) {
    return std::unexpected(refused());
  }
  return json::object{{"dataUrl", "data:" + mime + ";base64," + base::base64_encode(*bytes)}};
}

RpcResult download(const ConversationFile& file) {
  auto opened = open_file(file.path);
  if (!opened) {
    return std::unexpected(std::move(opened.error()));
  }
  if (opened->size > download_limit) {
    return std::unexpected(too_large(opened->size));
  }
  auto bytes = read_all(*opened, download_limit);
  if (!bytes) {
    return std::unexpected(std::move(bytes.error()));
  }
  if (bytes->size() > download_limit) {
    return std::unexpected(too_large(bytes->size()));
  }
  json::object answer;
  answer["name"] = agent::valid_utf8(file.path.filename().string());
  answer["mime"] = mime_for_name(file.text);
  // Counts the bytes read, not the length from fstat, so it always agrees with the data member.
  answer["size"] = bytes->size();
  answer["data"] = base::base64_encode(*bytes);
  return answer;
}

RpcResult save_copy(Desktop& desktop, const ConversationFile& file) {
  const std::string name = file.path.filename().string();
  const auto destination = desktop.save_dialog(name, json::array());
  if (!destination) {
    // A dialog closed without a choice is a normal outcome: the answer is a success with null, not
    // an error.
    return json::object{{"saved", nullptr}};
  }
  std::error_code failed;
  // Without overwrite_existing the copy would fail whenever the chosen destination already exists.
  fs::copy_file(file.path, *destination, fs::copy_options::overwrite_existing, failed);
  if (failed) {
    return std::unexpected(internal_error(failed.message()));
  }
  return json::object{{"saved", *destination}};
}

RpcResult desktop_answer(const std::expected<void, std::string>& done) {
  if (!done) {
    return std::unexpected(internal_error(done.error()));
  }
  return json::object();
}

// Everything after the parameters: file system work and the save dialog, so off the workers.
RpcResult serve_file(const Core& core, const std::string& tab_id, const std::string& path,
                     const std::string& action) {
  // Comes before the action is looked at, so a bad path is reported even when the action is
  // unknown as well.
  auto file = resolve_file(core.data_dir, tab_id, path);
  if (!file) {
    return std::unexpected(std::move(file.error()));
  }
  Desktop& desktop = *core.desktop;
  if (action == "open") {
    return desktop_answer(desktop.open_path(file->text));
  }
  if (action == "reveal") {
    return desktop_answer(desktop.reveal(file->text));
  }
  if (action == "save") {
    return save_copy(desktop, *file);
  }
  if (action == "read") {
    return preview(*file);
  }
  if (action == "download") {
    return download(*file);
  }
  return std::unexpected(rpc_error("bad_request", fmt::format("unknown action {}", action)));
}

} // namespace

std::string mime_for_name(std::string_view name) {
  // Searches the whole text, directories included: "/d/v1.2/notes" gives the extension "2/notes",
  // which matches no row and so falls to the default type.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) {
    return "application/octet-stream";
  }
  std::string extension(name.substr(dot + 1));
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  for (const auto& row : mime_table) {
    if (row.extension == extension) {
      return std::string(row.mime);
    }
  }
  return "application/octet-stream";
}

asio::awaitable<RpcResult> agent_file(std::shared_ptr<Core> core, json::value params) {
  auto tab_id = param_text(params, "tabId");
  if (!tab_id) {
    co_return std::unexpected(std::move(tab_id.error()));
  }
  auto path = param_text(params, "path");
  if (!path) {
    co_return std::unexpected(std::move(path.error()));
  }
  const std::string action = param_text_opt(params, "action").value_or("open");
  // Captures copies and a shared pointer to the core, so the job does not depend on the
  // coroutine's locals and keeps the core alive while it runs.
  auto job = [core, tab = *tab_id, file = *path, action] {
    return serve_file(*core, tab, file, action);
  };
  auto served = co_await base::run_blocking(std::move(job));
  // Two layers of failure: this one means that the job itself could not be completed, while a
  // refusal from serve_file travels inside the result and is passed on unchanged below.
  if (!served) {
    co_return std::unexpected(internal_error(served.error()));
  }
  co_return std::move(*served);
}

} // namespace lanternix::core
