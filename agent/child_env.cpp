/*
 * Builds the command for a Claude Code child and holds the helpers around its launch.
 * claude_child_env filters the common environment through scrubbed_variable and only then adds its
 * own values with set_variable; the order matters because CLAUDE_CONFIG_DIR is itself a scrubbed
 * name. The other helpers turn raw child output into valid UTF-8, create files that must not exist
 * yet, and hash the launch settings so that a running child can be matched against a new turn.
 */
#include "agent/child_env.hpp"

#include "base/child_environment.hpp"
#include "base/text.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lanternix::agent {

namespace fs = std::filesystem;

namespace {

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - ('a' - 'A'));
    }
  }
  return out;
}

// Equal as paths component by component, so "/usr/bin/" and "/usr//bin" are "/usr/bin".
std::string path_key(const std::string& entry) {
  std::string out;
  for (const auto& part : fs::path(entry)) {
    auto text = part.string();
    // A trailing slash yields an empty last component: "/usr/bin/" splits into "/", "usr", "bin"
    // and "".
    if (text.empty()) {
      continue;
    }
    // The root component already ends in a slash, so "/" and "usr" join to "/usr" and not "//usr".
    if (!out.empty() && out.back() != '/') {
      out += '/';
    }
    out += text;
  }
  return out;
}

} // namespace

std::string valid_utf8(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    // The high bits of the first byte give the length: 0xE2 shifted right by 4 is 14, so three
    // bytes. A stray continuation byte such as 0x82 matches no case and gets 0, which is invalid.
    std::size_t len = c < 0x80         ? 1
                      : (c >> 5) == 6  ? 2
                      : (c >> 4) == 14 ? 3
                      : (c >> 3) == 30 ? 4
                                       : 0;
    bool ok = len > 0 && i + len <= in.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
    }
    if (ok && len > 1) {
      // The mask keeps the payload bits of the first byte, 0x0F for three bytes. E2 82 AC starts
      // as 0x2, becomes 0x82 and ends as 0x20AC.
      std::uint32_t cp = c & (0x7F >> len);
      for (std::size_t k = 1; k < len; ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
      }
      // Smallest code point that needs each length, indexed by length. It rejects overlong forms:
      // C0 80 decodes to 0, below the 0x80 that two bytes require. The next line also rejects
      // surrogates and values past U+10FFFF.
      static constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= least[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a valid character right after a broken sequence is still
      // found. A sequence cut off after E2 82 therefore gives two replacement characters.
      ++i;
    }
  }
  return out;
}

std::optional<fs::path> home_dir() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset; otherwise paths built from it would become relative to the
  // working folder.
  if (!home || !*home) {
    return std::nullopt;
  }
  return fs::path(home);
}

std::optional<std::string> child_path(const fs::path& program) {
  std::vector<std::string> folders;
  if (program.has_parent_path() && !program.parent_path().empty()) {
    folders.push_back(program.parent_path().string());
  }
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (true) {
      auto colon = rest.find(':');
      // At the last entry colon is npos, and substr then takes the whole rest.
      folders.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) {
        break;
      }
      rest.remove_prefix(colon + 1);
    }
  }
  if (auto home = home_dir()) {
    folders.push_back((*home / ".local/bin").string());
  }
  for (const char* system :
       {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    folders.emplace_back(system);
  }
  std::vector<std::string> kept;
  std::vector<std::string> keys;
  for (auto& folder : folders) {
    auto key = path_key(folder);
    if (folder.starts_with('/')) {
      key = "/" + key;
    }
    // The first occurrence wins and keeps its own spelling, so the program's folder stays in front
    // even when PATH names it again later.
    if (std::ranges::find(keys, key) != keys.end()) {
      continue;
    }
    keys.push_back(key);
    kept.push_back(folder);
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // PATH has no escape for a colon, so such a folder would be read as two. It can only come from
    // the program's path or HOME, since the PATH entries were split at colons. claude_child_env
    // then leaves PATH as the common environment gave it.
    if (kept[i].contains(':')) {
      return std::nullopt;
    }
    out += (i ? ":" : "") + kept[i];
  }
  return out;
}

bool scrubbed_variable(std::string_view name) {
  const auto upper = upper_ascii(name);
  if (upper.starts_with("ANTHROPIC_")) {
    return true;
  }
  // CLAUDECODE needs its own entry because, without the underscore, the prefix test below does not
  // match it.
  if (upper == "CLAUDE_CONFIG_DIR" || upper == "CLAUDE_EFFORT" || upper == "CLAUDECODE" ||
      upper == "CLAUDE_PID") {
    return true;
  }
  return upper.starts_with("CLAUDE_CODE_") && upper != "CLAUDE_CODE_GIT_BASH_PATH";
}

void set_variable(base::Command& command, std::string_view name, std::string_view value) {
  // The "=" is part of the prefix, so setting PATH leaves a variable such as PATH_EXTRA alone.
  // Every earlier entry of the name is erased, not just the first.
  const std::string prefix = std::string(name) + "=";
  std::erase_if(command.environment,
                [&](const std::string& entry) { return entry.starts_with(prefix); });
  command.environment.push_back(prefix + std::string(value));
}

base::Command claude_child_env(const fs::path& program, const std::optional<fs::path>& config_dir) {
  base::Command command;
  command.program = program.string();
  // What every child is given (base/child_environment.hpp), and of that never a variable of Claude
  // Code's or Anthropic's own, whatever the common list comes to admit.
  for (auto& entry : base::child_environment()) {
    const auto eq = entry.find('=');
    if (!scrubbed_variable(std::string_view(entry).substr(0, eq))) {
      command.environment.push_back(std::move(entry));
    }
  }
  if (config_dir) {
    set_variable(command, "CLAUDE_CONFIG_DIR", config_dir->string());
  }
  if (auto path = child_path(program)) {
    set_variable(command, "PATH", *path);
  }
  command.in = base::Stdio::null;
  command.out = base::Stdio::pipe;
  command.err = base::Stdio::pipe;
  return command;
}

fs::path cli_path_helper(std::string_view text) {
  // Only a tilde followed by a separator is expanded; "~" alone and "~name/x" stay literal, as
  // does everything when HOME is unset.
  if (text.size() >= 2 && text[0] == '~' && (text[1] == '/' || text[1] == '\\')) {
    if (auto home = home_dir()) {
      return *home / std::string(text.substr(2));
    }
  }
  return fs::path(std::string(text));
}

bool is_executable_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return false;
  }
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::expected<fs::path, std::string> write_new_file(const fs::path& folder, std::string_view name,
                                                    std::string_view bytes) {
  const auto path = folder / std::string(name);
  // O_EXCL makes the existence check and the creation one step, and also refuses a symbolic link
  // at that name. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  // The mode given to open is narrowed by the umask only towards fewer rights; 0600 stays 0600
  // or less, never more.
  std::size_t written = 0;
  while (written < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Saved before close, which may overwrite errno.
      const std::string error = std::strerror(errno);
      ::close(fd);
      return std::unexpected(error);
    }
    // write may take fewer bytes than asked, so the loop goes on from where it got to.
    written += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so success is not claimed before it.
  if (::close(fd) != 0) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  return path;
}

void StderrTail::append(std::string_view more) {
  std::lock_guard lock(mutex);
  bytes.append(more);
  if (bytes.size() > capacity) {
    // Drops the oldest bytes: 16000 held plus 1000 new make 17000, so the first 616 go. The cut
    // may fall inside a character, which stderr_tail_text repairs through valid_utf8.
    bytes.erase(0, bytes.size() - capacity);
  }
}

std::string stderr_tail_text(StderrTail& tail) {
  std::string copy;
  {
    // Only the copy is made under the lock, so the reader's append does not wait for the decoding
    // and trimming.
    std::lock_guard lock(tail.mutex);
    copy = tail.bytes;
  }
  return std::string(base::trim(valid_utf8(copy)));
}

// run_cli_turn compares this value with the one stored in a tab's session and starts a new child
// when they differ. A setting that takes effect only at launch must therefore be among the fields,
// while anything that changes with each turn must stay out or no child would be reused.
std::string launch_fingerprint(const CliTurnInput& input) {
  std::string extra;
  for (std::size_t i = 0; i < input.extra_args.size(); ++i) {
    extra += (i ? "\x1F" : "") + input.extra_args[i];
  }
  std::string env = "[";
  for (std::size_t i = 0; i < input.env.size(); ++i) {
    env += fmt::format("{}({:?}, {:?})", i ? ", " : "", input.env[i].first, input.env[i].second);
  }
  env += "]";
  const std::string fields[] = {
      valid_utf8(input.program.string()),
      input.config_dir ? valid_utf8(input.config_dir->string()) : std::string(),
      input.model,
      input.system_prompt,
      input.mcp_url,
      input.mcp_token,
      valid_utf8(input.work_dir.string()),
      extra,
      input.settings.value_or(""),
      env,
  };
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (const auto& field : fields) {
    // Each field is preceded by its size, so moving text across a field border changes the hash:
    // "ab", "c" and "a", "bc" would otherwise feed the same bytes.
    unsigned char length[8];
    auto n = static_cast<std::uint64_t>(field.size());
    for (int i = 7; i >= 0; --i) {
      // Most significant byte first: a size of 300, 0x12C, puts 0x2C in length[7] and 0x01 in
      // length[6].
      length[i] = static_cast<unsigned char>(n & 0xFF);
      n >>= 8;
    }
    EVP_DigestUpdate(ctx, length, sizeof length);
    EVP_DigestUpdate(ctx, field.data(), field.size());
  }
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx, digest, &size);
  EVP_MD_CTX_free(ctx);
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    out += fmt::format("{:02x}", digest[i]);
  }
  return out;
}

} // namespace lanternix::agent
