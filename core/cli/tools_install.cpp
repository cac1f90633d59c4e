/*
 * Installs jq and a private Python in one background run at a time. install_tools claims the
 * `installing` flag under a mutex, clears the log, starts the run detached and answers with the
 * status without waiting for it to end. The run does jq first, then finds or downloads uv, which
 * makes the environment and installs the pinned packages. A step returns nothing on success or a
 * message, and the first message ends the sequence. Either way the outcome is logged, the wrappers
 * are written, the flag is cleared and the final event is sent, in that order.
 */
#include "core/cli/tools_install.hpp"

#include "base/async/blocking.hpp"
#include "base/child_environment.hpp"
#include "base/curl_sockets.hpp"
#include "base/json_text.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "cloud/addresses.hpp"
#include "core/cli/cli_paths.hpp"
#include "core/cli/tools_status.hpp"
#include "core/core.hpp"
#include "core/events.hpp"
#include "core/language.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <mutex>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lanternix::core {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Version, asset name and digest change together: the first two form the address, and a body that
// does not match the digest is refused.
constexpr std::string_view jq_version = "1.7.1";
constexpr std::string_view jq_asset = "jq-linux-amd64";
constexpr std::string_view uv_version = "0.13.0";
constexpr std::string_view uv_asset = "uv-x86_64-unknown-linux-gnu.tar.gz";
// SHA-256 of the published assets of those versions.
constexpr std::string_view jq_sha256 =
    "5942c9b0934e510ee61eb3e30273f1b3fe2590df93933a93d7c58b81d19c8ff5";
constexpr std::string_view uv_sha256 =
    "1468ebd5a5541121837c5a2817b9972ba6090fa6caa3d142620850a47fb75154";
// The Python packages at exact versions, in the order of `python_packages`: every computer gets
// the releases the agent's tools were tried with, not whatever is newest on the day.
struct PinnedPackage {
  std::string_view name;
  std::string_view version;
};
// The array takes its size from `python_packages`, so a surplus pin does not compile. A forgotten
// one leaves an empty name at the end, which the assertion below catches at build time.
constexpr std::array<PinnedPackage, python_packages.size()> pinned_python_packages = {{
    {"pandas", "3.1.1"},
    {"openpyxl", "3.1.5"},
    {"xlsxwriter", "3.3.1"},
    {"matplotlib", "3.11.2"},
    {"reportlab", "5.1.0"},
    {"duckdb", "2.0.0"},
}};
static_assert(
    [] {
      for (std::size_t i = 0; i < python_packages.size(); ++i) {
        if (pinned_python_packages[i].name != python_packages[i]) {
          return false;
        }
      }
      return true;
    }(),
    "a pin for each package, in order");

// Process-wide replacement for the two pins, jq first and uv second. The mutex is needed because a
// run reads it on a different thread from the one that sets it.
struct DigestOverride {
  std::mutex mutex;
  std::optional<std::pair<std::string, std::string>> digests;
};

DigestOverride& digest_override() {
  static DigestOverride the_override;
  return the_override;
}

// `too_large` lets download_verified tell a transfer stopped at the cap from other write failures,
// which curl reports with the same code.
struct Body {
  std::string bytes;
  bool too_large = false;
};

// Taking fewer bytes than offered makes curl abort the transfer. The size is tested before
// appending, so `bytes` never exceeds the cap of 256 << 20 = 268435456; a body of exactly that
// length still passes.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  if (body->bytes.size() + size * count > download_cap) {
    body->too_large = true;
    return 0;
  }
  body->bytes.append(data, size * count);
  return size * count;
}

// A signal takes precedence over the code: a child killed by signal 9 gives "signal: 9", one that
// returned 2 gives "exit status: 2".
std::string exit_text(const base::ExitStatus& status) {
  if (status.signal != 0) {
    return fmt::format("signal: {}", status.signal);
  }
  return fmt::format("exit status: {}", status.code);
}

// The environment of every child with each pair set, a later one replacing an earlier of its name.
std::vector<std::string>
uv_environment(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> environment = base::child_environment();
  for (const auto& [name, value] : pairs) {
    // The "=" belongs to the prefix so that setting UV_CACHE would not erase UV_CACHE_DIR.
    // UV_NO_CONFIG, given by both run_logged and install_python, ends up in the list once.
    const std::string prefix = name + "=";
    std::erase_if(environment, [&](const std::string& entry) { return entry.starts_with(prefix); });
    environment.push_back(prefix + value);
  }
  return environment;
}

// Inside the folder: relative, no "..", no empty name.
std::optional<fs::path> safe_entry_path(std::string_view name) {
  // "./uv" becomes "uv". Stripping comes before the test for a slash, so ".//etc/x" is reduced to
  // "/etc/x" and then refused.
  while (name.starts_with("./")) {
    name.remove_prefix(2);
  }
  // Joining a folder with an absolute path yields the absolute path alone, so such a name would
  // ignore the target folder.
  if (name.empty() || name.starts_with('/')) {
    return std::nullopt;
  }
  const fs::path path(name);
  for (const auto& part : path) {
    // Parts are compared whole: "a..b" passes, while "a/../uv" is refused even though it would
    // stay inside.
    if (part == "..") {
      return std::nullopt;
    }
  }
  return path.lexically_normal();
}

bool copy_entry_data(archive* a, const fs::path& target, mode_t mode) {
  // O_NOFOLLOW makes the open fail if the target is a symbolic link. The mode drops setuid and
  // write access for others but keeps the owner able to read and write: 04777 gives 0755, and 0444
  // gives 0644.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                        (mode & 0755) | 0600);
  if (fd < 0) {
    return false;
  }
  bool ok = true;
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  while (ok) {
    const int read = archive_read_data_block(a, &block, &size, &offset);
    if (read == ARCHIVE_EOF) {
      break;
    }
    // A sparse file's blocks can leave gaps between them, so a block is written at its own offset
    // and not simply appended. A short write or a libarchive warning counts as failure.
    ok = read == ARCHIVE_OK && ::pwrite(fd, block, size, offset) == static_cast<ssize_t>(size);
  }
  // The close stands first so that the descriptor is released after a failure too, and so that a
  // write error reported only on closing still counts.
  return ::close(fd) == 0 && ok;
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// One installation run. It holds the core through a shared pointer, because the detached job can
// outlive the request that started it.
struct Run {
  std::shared_ptr<Core> core;

  void log(std::string_view zh, std::string_view en) { tools_log_push(*core, pick_text(zh, en)); }

  std::optional<std::string> install_jq(const ToolSources& sources) {
    if (jq_status(*core).at("ok") == json::value(true)) {
      log("jq 已安装，跳过", "jq is installed — skipped");
      return std::nullopt;
    }
    tools_log(*core, fmt::format("jq {} ↓", jq_version));
    auto body = download_verified(sources.jq.url, sources.jq.sha256, sources.ca_file);
    if (!body) {
      return body.error();
    }
    const fs::path target = downloaded_jq_path(core->data_dir);
    std::error_code error;
    // Writing into a jq that is being executed would fail with ETXTBSY; removing it first gives
    // the new file an inode of its own. The error is ignored because a real obstacle shows up when
    // the file is written.
    fs::remove(target, error);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out << *body;
    // Buffered bytes may reach the disk only on closing, so the stream is tested after it; a full
    // disk would otherwise go unnoticed.
    out.close();
    if (!out) {
      return fmt::format("cannot write {}", target.string());
    }
    ::chmod(target.c_str(), 0755);
    tools_log(*core, "jq ✓");
    return std::nullopt;
  }

  // A uv on the search path is used at whatever version it has; the pinned version and digest
  // apply to the download alone.
  std::expected<fs::path, std::string> find_uv(const ToolSources& sources) {
    if (auto found = find_on_search_path("uv")) {
      return *found;
    }
    tools_log(*core, fmt::format("uv {} ↓", uv_version));
    auto body = download_verified(sources.uv.url, sources.uv.sha256, sources.ca_file);
    if (!body) {
      return std::unexpected(body.error());
    }
    const fs::path folder = tools_dir(core->data_dir) / "uv";
    std::error_code error;
    // Emptying the folder keeps the search below from finding a uv left by an earlier attempt or
    // version.
    fs::remove_all(folder, error);
    fs::create_directories(folder, error);
    if (error) {
      return std::unexpected(error.message());
    }
    const fs::path archive_file = folder / uv_asset;
    std::ofstream out(archive_file, std::ios::binary | std::ios::trunc);
    out << *body;
    out.close();
    if (!out) {
      return std::unexpected(fmt::format("cannot write {}", archive_file.string()));
    }
    // The result is kept in a variable so that the archive is deleted whether or not unpacking
    // worked.
    const bool unpacked = unpack_tar_gz(archive_file, folder);
    fs::remove(archive_file, error);
    if (!unpacked) {
      return std::unexpected(std::string("could not unpack uv"));
    }
    auto uv = find_file_in_tree(folder, "uv");
    if (!uv) {
      return std::unexpected(std::string("uv not found in its archive"));
    }
    return *uv;
  }

  // Can be repeated after a partial run: an environment that already has its python is kept, while
  // the package step runs again in any case.
  std::optional<std::string> install_python(const fs::path& uv) {
    const fs::path tools = tools_dir(core->data_dir);
    // Keeps uv's interpreter and cache under the tools folder, and keeps uv configuration files on
    // the machine from changing the result.
    const std::vector<std::pair<std::string, std::string>> env = {
        {"UV_NO_CONFIG", "1"},
        {"UV_PYTHON_INSTALL_DIR", (tools / "python").string()},
        {"UV_CACHE_DIR", (tools / "uv-cache").string()}};
    const fs::path python = venv_python_path(core->data_dir);
    std::error_code error;
    if (!fs::is_regular_file(python, error)) {
      log("Python 3.12 ↓（独立安装，不影响系统）", "Python 3.12 ↓ (private, the system is untouched)");
      // "only-managed" makes uv use a Python build of its own even if the system has a matching
      // 3.12.
      const std::vector<std::string> args = {"venv", (tools / "venv").string(), "--python", "3.12",
                                             "--python-preference", "only-managed"};
      if (auto failed = run_logged(*core, uv, args, env)) {
        return failed;
      }
    }
    std::string names;
    std::vector<std::string> args = {"pip", "install", "--python", python.string()};
    for (const auto& package : pinned_python_packages) {
      // Builds the log line "pandas, openpyxl, …" while the arguments receive "pandas==3.1.1",
      // "openpyxl==3.1.5" and so on.
      names += names.empty() ? "" : ", ";
      names += package.name;
      args.push_back(fmt::format("{}=={}", package.name, package.version));
    }
    tools_log(*core, names + " ↓");
    if (auto failed = run_logged(*core, uv, args, env)) {
      return failed;
    }
    // The cache goes only after a successful install, so a failed one can reuse it on the next
    // run. Failing to delete it does not spoil the result.
    fs::remove_all(tools / "uv-cache", error);
    // An exit status of 0 from uv is not enough: the environment is probed again, and what it
    // lacks becomes the message.
    auto status = python_status(*core);
    if (status.at("ok") != json::value(true)) {
      const auto* missing = status.if_contains("missing");
      return fmt::format("still missing: {}",
                         missing ? base::to_json_text(*missing) : std::string("null"));
    }
    return std::nullopt;
  }

  // None on success, else the message.
  std::optional<std::string> steps() {
    const ToolSources sources = tool_sources();
    std::error_code error;
    // install_jq opens its target without making folders, so this has to come before it.
    fs::create_directories(tools_dir(core->data_dir) / "dl", error);
    if (error) {
      return error.message();
    }
    if (auto failed = install_jq(sources)) {
      return failed;
    }
    // Tested before uv is looked for, so a complete Python costs no uv download.
    if (python_status(*core).at("ok") == json::value(true)) {
      log("Python 和所需的包已安装，跳过", "Python and the packages are installed — skipped");
      return std::nullopt;
    }
    auto uv = find_uv(sources);
    if (!uv) {
      return uv.error();
    }
    return install_python(*uv);
  }

  void operator()() {
    std::optional<std::string> failed;
    // An exception from a step becomes an ordinary failure message. If it escaped here, the flag
    // would stay set and install_tools would start no further run.
    try {
      failed = steps();
    } catch (const std::exception& thrown) {
      failed = thrown.what();
    }
    if (failed) {
      tools_log(*core, fmt::format("{} {}", pick_text("失败：", "Failed:"), *failed));
    } else {
      log("完成", "Done");
    }
    // Done after a failure as well, since jq may have been installed before a later step failed.
    write_tool_wrappers(*core);
    {
      // Cleared before the status is built, so the final event reports `installing` as false and a
      // client that reacts to it can start a new run. The block releases the mutex before
      // tools_status is called.
      std::lock_guard lock(core->tools.setup_mutex);
      core->tools.installing = false;
    }
    json::object done{{"done", true}, {"ok", !failed}, {"status", tools_status(*core, {})}};
    core->events->emit_unscoped("tools", std::move(done));
  }
};

} // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    // Two digits a byte, zero-padded: 0x0a gives "0a". Without the padding the text could be
    // shorter than 64 characters and never equal a pin.
    hex += fmt::format("{:02x}", digest[i]);
  }
  return hex;
}

// Put together anew for each run, so changed settings take effect at the next one. The release
// tags differ in form: jq's carries a "jq-" prefix, uv's is the bare version.
ToolSources tool_sources() {
  const std::string jq_base = cloud::gated_env_address("LANTERNIX_JQ_RELEASES", "https://github.com");
  const std::string uv_base = cloud::gated_env_address("LANTERNIX_UV_RELEASES", "https://github.com");
  const std::string ca = cloud::gated_env_address("LANTERNIX_TOOLS_CA", "");
  ToolSources sources{
      {fmt::format("{}/jqlang/jq/releases/download/jq-{}/{}", jq_base, jq_version, jq_asset),
       std::string(jq_sha256)},
      {fmt::format("{}/astral-sh/uv/releases/download/{}/{}", uv_base, uv_version, uv_asset),
       std::string(uv_sha256)},
      ca.empty() ? std::nullopt : std::optional<std::string>(ca)};
  // Held across both reads, so the two digests come from the same override.
  std::lock_guard lock(digest_override().mutex);
  if (digest_override().digests) {
    sources.jq.sha256 = digest_override().digests->first;
    sources.uv.sha256 = digest_override().digests->second;
  }
  return sources;
}

void override_tool_digests(std::optional<std::pair<std::string, std::string>> digests) {
  std::lock_guard lock(digest_override().mutex);
  digest_override().digests = std::move(digests);
}

// The checks run from the outside in: scheme, size, transfer, HTTP status, digest. The body stays
// in memory throughout, so a caller never receives bytes that failed one of them.
std::expected<std::string, std::string> download_verified(const std::string& url,
                                                          const std::string& sha256,
                                                          const std::optional<std::string>& ca_file) {
  if (!url.starts_with("https://")) {
    return std::unexpected(fmt::format("refusing {}: downloads go over https only", url));
  }
  static std::once_flag once;
  // curl's global setup should happen once in the process, and downloads may start on different
  // threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    return std::unexpected(std::string("cannot start the HTTP client"));
  }
  Body body;
  // Zeroed so that an empty text later means curl left no detail, in which case the general text
  // for the code is used.
  char message[CURL_ERROR_SIZE] = {};
  CURL* handle = curl.get();
  base::open_sockets_close_on_exec(handle);
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  // The limit on the first address does not cover redirects, which have this one of their own; a
  // move to plain http ends the transfer.
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
  // Covers the whole transfer, redirects included, so a stalled site cannot hold the run longer
  // than 300 seconds.
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, 300L);
  curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
  // Keeps curl from using signals for its timeouts, which is unsafe in a process with several
  // threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // Refuses at once when the site announces a larger size; on_body enforces the same cap when no
  // length is announced.
  curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(download_cap));
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
  if (ca_file) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file->c_str());
  }
  const CURLcode code = curl_easy_perform(handle);
  // Looked at before the general error, because an abort by on_body arrives as a plain write error
  // whose text says nothing of the size. The shift turns the cap into 256 for the message.
  if (body.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return std::unexpected(
        fmt::format("{} is larger than {} MiB", url, download_cap >> 20));
  }
  if (code != CURLE_OK) {
    return std::unexpected(std::string(message[0] != '\0' ? message : curl_easy_strerror(code)));
  }
  long status = 0;
  // Codes from 400 up have already ended as curl errors through CURLOPT_FAILONERROR, so the test
  // below is left with the 3xx range.
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 300) {
    // A redirect without an address to follow is no download.
    return std::unexpected(fmt::format("HTTP {} for {}", status, url));
  }
  if (sha256_hex(body.bytes) != sha256) {
    return std::unexpected(fmt::format("checksum mismatch for {}", url));
  }
  // A plain return of a member would copy it, and the body can be as large as the cap.
  return std::move(body.bytes);
}

std::optional<std::string> run_logged(Core& core, const fs::path& program,
                                      const std::vector<std::string>& args,
                                      const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::pair<std::string, std::string>> pairs = {{"UV_NO_CONFIG", "1"}};
  // The caller's pairs come after the default, and uv_environment lets the later one win, so a
  // caller can replace it.
  pairs.insert(pairs.end(), env.begin(), env.end());
  base::Command command;
  command.program = program.string();
  command.args = args;
  command.environment = uv_environment(pairs);
  command.in = base::Stdio::null;
  // With standard output discarded there is a single pipe to drain, so the child cannot block on
  // one this loop does not read.
  command.out = base::Stdio::null;
  command.err = base::Stdio::pipe;
  auto child = base::ChildProcess::spawn(command);
  if (!child) {
    return child.error();
  }
  base::UniqueFd err = child->take_stderr();
  std::string pending;
  char buffer[8192];
  bool reading = true;
  auto take_line = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    // Text that is not UTF-8 ends the logging, not the program: the caller stops reading and the
    // exit status still decides the result.
    if (!base::is_utf8(line)) {
      return false;
    }
    const auto first = line.find_first_not_of(" \t\r\n\f\v");
    // A line of nothing but blanks is skipped yet counts as handled, so reading goes on.
    if (first != std::string::npos) {
      const auto last = line.find_last_not_of(" \t\r\n\f\v");
      tools_log(core, line.substr(first, last - first + 1));
    }
    return true;
  };
  while (reading) {
    const auto got = ::read(err.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    pending.append(buffer, static_cast<std::size_t>(got));
    // A read may bring several lines or part of one. After "Res" nothing is logged; once "olved\n"
    // arrives the line is "Resolved", and whatever follows the newline waits in `pending`.
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!take_line(std::move(line))) {
        reading = false;
        break;
      }
    }
  }
  // Logs a last line that has no newline, unless reading was stopped by a line that was not UTF-8.
  if (reading && !pending.empty()) {
    take_line(std::move(pending));
  }
  // Closed before the wait: if reading stopped early, a child that keeps writing now gets an error
  // or SIGPIPE. With the pipe left open it could fill up, and both sides would wait forever.
  err.reset();
  const base::ExitStatus status = child->wait();
  if (!status.success()) {
    return fmt::format("{} exited with {}", program.string(), exit_text(status));
  }
  return std::nullopt;
}

std::optional<fs::path> find_file_in_tree(const fs::path& folder, const std::string& name) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) {
    return std::nullopt;
  }
  for (const auto& entry : entries) {
    const fs::path path = entry.path();
    // A folder is searched even if it bears the wanted name, and is never itself the result. One
    // that cannot be listed counts as holding nothing.
    if (fs::is_directory(path, error)) {
      if (auto found = find_file_in_tree(path, name)) {
        return found;
      }
    } else if (path.filename() == name) {
      return path;
    }
  }
  return std::nullopt;
}

// Stops at the first entry it refuses and leaves those already unpacked in place; find_uv empties
// its folder before the next attempt.
bool unpack_tar_gz(const fs::path& archive_file, const fs::path& into) {
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  if (archive_read_open_filename(a.get(), archive_file.c_str(), 1 << 16) != ARCHIVE_OK) {
    return false;
  }
  archive_entry* entry = nullptr;
  while (true) {
    // The end of the archive is the one way to succeed. A warning from libarchive is treated like
    // an error.
    const int next = archive_read_next_header(a.get(), &entry);
    if (next == ARCHIVE_EOF) {
      return true;
    }
    if (next != ARCHIVE_OK) {
      return false;
    }
    const char* name = archive_entry_pathname(entry);
    // An entry without a readable name is passed on as an empty one, which safe_entry_path
    // refuses.
    const auto relative = safe_entry_path(name ? name : "");
    if (!relative) {
      return false;
    }
    const fs::path target = into / *relative;
    std::error_code error;
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
      fs::create_directories(target, error);
      if (error) {
        return false;
      }
      continue;
    }
    // Links, devices and the like are refused: nothing may point outside the folder.
    if (type != AE_IFREG || archive_entry_hardlink(entry) != nullptr) {
      return false;
    }
    // An archive may list a file without an entry for its folder, so the parent is made here.
    fs::create_directories(target.parent_path(), error);
    if (error || !copy_entry_data(a.get(), target, archive_entry_perm(entry))) {
      return false;
    }
  }
}

asio::awaitable<json::object> install_tools(std::shared_ptr<Core> core, RequestScope scope) {
  bool started = false;
  {
    // Testing and setting the flag under one lock means that of two requests arriving together
    // just one starts a run; the other only gets the status.
    std::lock_guard lock(core->tools.setup_mutex);
    if (!core->tools.installing) {
      core->tools.installing = true;
      started = true;
    }
  }
  if (started) {
    {
      // Cleared by the request that starts the run, before the run can log. A request that finds a
      // run under way leaves its lines alone.
      std::lock_guard lock(core->tools.log_mutex);
      core->tools.log.clear();
    }
    Run run{core};
    // The lambdas hold copies of `run`, and with them the core, so nothing here refers to this
    // coroutine's frame after it has returned.
    auto body = [run]() mutable -> asio::awaitable<void> {
      auto job = [run]() mutable {
        run();
        return true;
      };
      (void)co_await base::run_blocking(std::move(job));
    };
    auto executor = co_await asio::this_coro::executor;
    // Detached: the request does not wait for the run, whose end is announced by the "done" event.
    asio::co_spawn(executor, std::move(body), asio::detached);
  }
  auto job = [core, scope] { return tools_status(*core, scope); };
  auto status = co_await base::run_blocking(std::move(job));
  // If the status cannot be obtained the answer is an empty object; a run started above goes on
  // regardless.
  if (!status) {
    co_return json::object{};
  }
  co_return std::move(*status);
}

} // namespace lanternix::core
