#include "testing/harness/data_template.hpp"

#include "base/files.hpp"
#include "base/process.hpp"
#include "testing/harness/temp_dir.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <vector>

namespace lanternix::testing {

namespace fs = std::filesystem;

namespace {

using Make = std::function<std::expected<void, std::string>(const fs::path&)>;

struct Templates {
  std::mutex mutex;
  std::map<std::string, fs::path> made; // key -> the template's data folder
  std::vector<TempDir> owned;           // this process's own templates, removed at exit
};

Templates& templates() {
  static Templates all;
  return all;
}

// The folder every test process of one run shares its templates in, when the run names one
// (scripts/test does, inside the build folder, emptied at each run's start). One initdb or
// mariadb-install-db for the whole run instead of one for each test process keeps a loaded
// machine from timing the servers' set-up out. Made here when missing.
std::optional<fs::path> shared_folder() {
  const char* named = std::getenv("LANTERNIX_TEST_TEMPLATES");
  if (named == nullptr || *named == '\0') {
    return std::nullopt;
  }
  std::error_code ec;
  fs::create_directories(named, ec);
  return fs::path(named);
}

// An exclusive lock on `path` (created when missing) for as long as the answer lives.
std::expected<base::UniqueFd, std::string> lock_file(const std::string& path) {
  base::UniqueFd lock(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock || ::flock(lock.get(), LOCK_EX) != 0) {
    return std::unexpected("cannot lock " + path + ": " + std::strerror(errno));
  }
  return lock;
}

// A file-name-safe name for a key (keys hold user names and passwords).
std::string folder_name(const std::string& key) {
  std::uint64_t hash = 14695981039346656037ull; // FNV-1a
  for (unsigned char byte : key) {
    hash = (hash ^ byte) * 1099511628211ull;
  }
  char name[17];
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(hash));
  return name;
}

std::expected<void, std::string> make_in(const fs::path& folder, const Make& make,
                                         const std::optional<Account>& owner) {
  if (owner) {
    if (auto given = give_to(folder, *owner); !given) {
      return given;
    }
  }
  return make(folder / "data");
}

std::expected<fs::path, std::string> private_template(const Make& make,
                                                      const std::optional<Account>& owner) {
  auto dir = TempDir::create("lanternix-template-");
  if (!dir) {
    return std::unexpected(dir.error());
  }
  if (auto made = make_in(dir->path(), make, owner); !made) {
    return std::unexpected(made.error());
  }
  fs::path data = dir->path() / "data";
  templates().owned.push_back(std::move(*dir));
  return data;
}

// Made once by whichever process of the run needs it first; the others wait on its lock file.
// A folder without its "ready" mark is a maker's that died half way, and is made again.
std::expected<fs::path, std::string> shared_template(const fs::path& root, const std::string& key,
                                                     const Make& make,
                                                     const std::optional<Account>& owner) {
  std::error_code ec;
  fs::path folder = root / folder_name(key);
  auto lock = lock_file(folder.string() + ".lock");
  if (!lock) {
    return std::unexpected(lock.error());
  }
  if (fs::exists(folder / "ready", ec)) {
    return folder / "data";
  }
  fs::remove_all(folder, ec);
  if (!fs::create_directory(folder, ec)) {
    return std::unexpected("cannot create " + folder.string() + ": " + ec.message());
  }
  fs::permissions(folder, fs::perms::owner_all, ec);
  if (auto made = make_in(folder, make, owner); !made) {
    return std::unexpected(made.error());
  }
  base::UniqueFd mark(::open((folder / "ready").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!mark) {
    return std::unexpected("cannot mark " + folder.string() + " ready: " + std::strerror(errno));
  }
  return folder / "data";
}

std::expected<fs::path, std::string> template_for(const std::string& key, const Make& make,
                                                  const std::optional<Account>& owner) {
  auto& all = templates();
  if (auto found = all.made.find(key); found != all.made.end()) {
    return found->second;
  }
  auto root = shared_folder();
  auto data = root ? shared_template(*root, key, make, owner) : private_template(make, owner);
  if (data) {
    all.made.emplace(key, *data);
  }
  return data;
}

// The run's password, written by the first process that needs it.
std::string run_password(const fs::path& root) {
  auto lock = lock_file((root / "password.lock").string());
  if (!lock) {
    return random_secret();
  }
  fs::path file = root / "password";
  if (auto known = base::read_file(file); known && !known->empty()) {
    return *known;
  }
  std::string password = random_secret();
  if (!base::write_file_atomic(file, password)) {
    return random_secret();
  }
  return password;
}

} // namespace

const std::string& template_password() {
  static const std::string password = [] {
    auto root = shared_folder();
    return root ? run_password(*root) : random_secret();
  }();
  return password;
}

std::expected<void, std::string> copy_data_template(const std::string& key, const Make& make,
                                                    const fs::path& target,
                                                    const std::optional<Account>& owner) {
  std::lock_guard lock(templates().mutex);
  auto source = template_for(key, make, owner);
  if (!source) {
    return std::unexpected(source.error());
  }
  std::error_code ec;
  // Copies keep the permission bits (PostgreSQL insists on 0700 for its folder).
  fs::copy(*source, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    return std::unexpected("cannot copy " + source->string() + ": " + ec.message());
  }
  if (owner) {
    return give_to(target, *owner);
  }
  return {};
}

} // namespace lanternix::testing
