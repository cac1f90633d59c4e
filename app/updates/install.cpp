#include "app/updates/install.hpp"

#include "core/language.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <spdlog/spdlog.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace lanternix::app::updates {

namespace fs = std::filesystem;
using core::pick_text;

namespace {

constexpr std::size_t mark_value_size = 32;

// The mark itself: the tag, then the value bytes packaging overwrites. `used` keeps it in the
// program, `volatile` keeps every read of it a read of the file's bytes.
[[gnu::used]] volatile const char lanternix_package_mark[26 + mark_value_size] =
    "LANTERNIX_PACKAGE_FORMAT=";

// Built from two pieces, so that the program holds the tag only once: in the mark.
std::string mark_tag() {
  return std::string("LANTERNIX_PACKAGE") + "_FORMAT=";
}

std::string read_mark() {
  std::string value;
  for (std::size_t i = 25; i < sizeof lanternix_package_mark && lanternix_package_mark[i] != '\0';
       ++i) {
    value += lanternix_package_mark[i];
  }
  return value;
}

UpdateFailure wrong_format(std::string detail) {
  return failure(FailureKind::wrong_format, std::move(detail));
}

UpdateFailure os_failure(std::string what) {
  return failure(FailureKind::other, fmt::format("{}: {}", what, std::strerror(errno)));
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// A safe relative path inside the new folder, or none.
std::optional<fs::path> entry_path(std::string_view name) {
  while (name.starts_with("./")) {
    name.remove_prefix(2);
  }
  if (name.empty() || name == ".") {
    return fs::path();
  }
  if (name.starts_with('/')) {
    return std::nullopt;
  }
  fs::path path(name);
  for (const auto& part : path) {
    if (part == "..") {
      return std::nullopt;
    }
  }
  return path.lexically_normal();
}

std::expected<void, UpdateFailure> write_entry(archive* a, const fs::path& target, mode_t mode) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                        (mode & 0755) | 0600);
  if (fd < 0) {
    return std::unexpected(os_failure("cannot create " + target.string()));
  }
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  la_int64_t at = 0;
  while (true) {
    const int read = archive_read_data_block(a, &block, &size, &offset);
    if (read == ARCHIVE_EOF) {
      break;
    }
    if (read != ARCHIVE_OK) {
      ::close(fd);
      return std::unexpected(
          wrong_format(archive_error_string(a) ? archive_error_string(a) : "unreadable archive"));
    }
    if (offset != at && ::lseek(fd, offset, SEEK_SET) < 0) {
      ::close(fd);
      return std::unexpected(os_failure("cannot write " + target.string()));
    }
    const char* bytes = static_cast<const char*>(block);
    size_t written = 0;
    while (written < size) {
      const auto put = ::write(fd, bytes + written, size - written);
      if (put < 0 && errno == EINTR) {
        continue;
      }
      if (put < 0) {
        ::close(fd);
        return std::unexpected(os_failure("cannot write " + target.string()));
      }
      written += static_cast<size_t>(put);
    }
    at = offset + static_cast<la_int64_t>(size);
  }
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced) {
    return std::unexpected(os_failure("cannot write " + target.string()));
  }
  return {};
}

// Unpacks regular files and folders; anything else (links, devices, paths leaving the folder)
// makes the archive one this installation does not take.
std::expected<void, UpdateFailure> unpack(const fs::path& archive_file, const fs::path& into) {
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  if (archive_read_open_filename(a.get(), archive_file.c_str(), 1 << 16) != ARCHIVE_OK) {
    return std::unexpected(wrong_format("invalid updater binary format"));
  }
  archive_entry* entry = nullptr;
  while (true) {
    const int next = archive_read_next_header(a.get(), &entry);
    if (next == ARCHIVE_EOF) {
      return {};
    }
    if (next != ARCHIVE_OK) {
      return std::unexpected(wrong_format("invalid updater binary format"));
    }
    const char* name = archive_entry_pathname(entry);
    auto relative = entry_path(name ? name : "");
    if (!relative) {
      return std::unexpected(wrong_format(fmt::format("the archive names {}", name ? name : "")));
    }
    const auto type = archive_entry_filetype(entry);
    const fs::path target = into / *relative;
    std::error_code error;
    if (type == AE_IFDIR) {
      if (!relative->empty()) {
        fs::create_directories(target, error);
        if (error) {
          return std::unexpected(failure(FailureKind::other, error.message()));
        }
      }
      continue;
    }
    if (type != AE_IFREG || relative->empty()) {
      return std::unexpected(
          wrong_format(fmt::format("the archive holds {}, which is not a file", name)));
    }
    fs::create_directories(target.parent_path(), error);
    if (error) {
      return std::unexpected(failure(FailureKind::other, error.message()));
    }
    if (auto written = write_entry(a.get(), target, archive_entry_perm(entry)); !written) {
      return written;
    }
  }
}

// The one folder the archive unpacked into `staging`; anything else beside it, or no folder,
// is not a release's folder archive.
std::expected<fs::path, UpdateFailure> only_folder(const fs::path& staging) {
  std::error_code error;
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(staging, error)) {
    entries.push_back(entry.path());
  }
  if (error) {
    return std::unexpected(failure(FailureKind::other, error.message()));
  }
  if (entries.size() != 1 || !fs::is_directory(fs::symlink_status(entries.front()))) {
    return std::unexpected(wrong_format("the archive does not hold one program folder"));
  }
  return entries.front();
}

// The folder an update replaces: the one holding the program's bin/, or none.
fs::path program_folder(const fs::path& program) {
  const fs::path bin = program.parent_path();
  return bin.filename() == "bin" ? bin.parent_path() : fs::path();
}

// A folder of Lanternix's own: named for it, and not a folder of the system.
bool own_folder(const fs::path& folder) {
  const std::string name = folder.filename().string();
  if (name.size() < 9 || strncasecmp(name.c_str(), "lanternix", 9) != 0) {
    return false;
  }
  const std::string text = folder.lexically_normal().string();
  for (std::string_view system : {"/usr/", "/bin/", "/sbin/", "/lib", "/etc/", "/boot/"}) {
    if (text.starts_with(system)) {
      return false;
    }
  }
  return true;
}

} // namespace

PackageFormat package_format() {
  const std::string value = read_mark();
  if (value == "tar") {
    return PackageFormat::tar;
  }
  if (value == "deb") {
    return PackageFormat::deb;
  }
  return PackageFormat::none;
}

std::expected<void, std::string> mark_package_format(const fs::path& program,
                                                     std::string_view format) {
  if (format != "tar" && format != "deb") {
    return std::unexpected(fmt::format("unknown package format {}", format));
  }
  std::fstream file(program, std::ios::in | std::ios::out | std::ios::binary);
  if (!file) {
    return std::unexpected(fmt::format("cannot open {}", program.string()));
  }
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::string tag = mark_tag();
  const std::string unset(mark_value_size, '\0');
  std::size_t at = bytes.find(tag);
  while (at != std::string::npos) {
    const auto value = at + tag.size();
    if (bytes.size() >= value + mark_value_size &&
        bytes.compare(value, mark_value_size, unset) == 0) {
      std::string written(format);
      written.resize(mark_value_size, '\0');
      file.seekp(static_cast<std::streamoff>(value));
      file.write(written.data(), static_cast<std::streamsize>(written.size()));
      file.flush();
      if (!file) {
        return std::unexpected(fmt::format("cannot write {}", program.string()));
      }
      return {};
    }
    at = bytes.find(tag, at + 1);
  }
  return std::unexpected(fmt::format("{} holds no unmarked package format", program.string()));
}

std::optional<std::string> not_installed_notice(PackageFormat format) {
  switch (format) {
  case PackageFormat::tar:
    return std::nullopt;
  case PackageFormat::deb:
    return std::string(pick_text(
        "这个 Lanternix 是用 Debian 软件包安装的，由系统的软件包管理器更新：从 lanternix.dev "
        "下载新的 .deb，再用 “sudo apt install ./<文件>.deb” 安装。",
        "This Lanternix came from its Debian package, so the system's package manager updates "
        "it: get the new .deb from lanternix.dev and install it with \"sudo apt install "
        "./<file>.deb\"."));
  case PackageFormat::none:
    break;
  }
  return std::string(
      pick_text("这个 Lanternix 不是安装程序装的（编译目录）：它不会自己更新。",
                "This Lanternix wasn't installed by its installer (a build folder): it doesn't "
                "update itself."));
}

bool checks_on_its_own(PackageFormat format) {
  return format != PackageFormat::none;
}

fs::path running_program() {
  std::error_code error;
  auto path = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path() : path;
}

std::expected<void, UpdateFailure> install_program_folder(const fs::path& archive_file,
                                                          const fs::path& program) {
  const fs::path folder = program_folder(program);
  if (program.empty() || !own_folder(folder)) {
    return std::unexpected(wrong_format(fmt::format(
        "{} is not in a program folder of Lanternix's own", program.parent_path().string())));
  }
  std::string pattern =
      (folder.parent_path() / ("." + folder.filename().string() + ".update-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(os_failure("cannot create a folder beside " + folder.string()));
  }
  const fs::path staging = pattern;
  auto discard = [&staging] {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
  };
  if (auto unpacked = unpack(archive_file, staging); !unpacked) {
    discard();
    return unpacked;
  }
  auto unpacked_folder = only_folder(staging);
  if (!unpacked_folder) {
    discard();
    return std::unexpected(unpacked_folder.error());
  }
  const fs::path next = *unpacked_folder;
  const fs::path relative_program = fs::path("bin") / program.filename();
  struct stat unpacked_program {};
  if (::stat((next / relative_program).c_str(), &unpacked_program) != 0 ||
      !S_ISREG(unpacked_program.st_mode) || (unpacked_program.st_mode & S_IXUSR) == 0) {
    discard();
    return std::unexpected(
        wrong_format(fmt::format("the archive holds no program {}", relative_program.string())));
  }
  struct stat old_folder {};
  if (::stat(folder.c_str(), &old_folder) != 0 ||
      ::chmod(next.c_str(), old_folder.st_mode & 07777) != 0) {
    const auto error = os_failure("cannot prepare " + next.string());
    discard();
    return std::unexpected(error);
  }
  if (::renameat2(AT_FDCWD, next.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE) != 0) {
    const auto error = os_failure("cannot replace " + folder.string());
    discard();
    return std::unexpected(error);
  }
  // The unpacked folder's name now holds the old program.
  std::error_code left;
  fs::remove_all(staging, left);
  if (left) {
    spdlog::warn("the old program stays in {}: {}", staging.string(), left.message());
  }
  return {};
}

std::string restart_program(const fs::path& program, const std::vector<std::string>& arguments) {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    if (DIR* fds = ::opendir("/proc/self/fd")) {
      const int own = ::dirfd(fds);
      while (dirent* found = ::readdir(fds)) {
        const int fd = std::atoi(found->d_name);
        if (fd > 2 && fd != own) {
          ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
      }
      ::closedir(fds);
    }
  }
  std::vector<char*> argv;
  for (const auto& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  if (argv.empty()) {
    argv.push_back(const_cast<char*>(program.c_str()));
  }
  argv.push_back(nullptr);
  std::fflush(nullptr);
  ::execv(program.c_str(), argv.data());
  return fmt::format("cannot start {}: {}", program.string(), std::strerror(errno));
}

} // namespace lanternix::app::updates
