#include "testing/harness/data_template.hpp"

#include "testing/harness/temp_dir.hpp"

#include <map>
#include <mutex>

namespace lanternix::testing {

namespace fs = std::filesystem;

namespace {

struct Templates {
  std::mutex mutex;
  std::map<std::string, TempDir> folders; // each holds the template in "data"
};

Templates& templates() {
  static Templates all;
  return all;
}

std::expected<fs::path, std::string>
template_for(const std::string& key,
             const std::function<std::expected<void, std::string>(const fs::path&)>& make,
             const std::optional<Account>& owner) {
  auto& all = templates();
  if (auto found = all.folders.find(key); found != all.folders.end()) {
    return found->second.path() / "data";
  }
  auto dir = TempDir::create("lanternix-template-");
  if (!dir) {
    return std::unexpected(dir.error());
  }
  if (owner) {
    if (auto given = give_to(dir->path(), *owner); !given) {
      return std::unexpected(given.error());
    }
  }
  if (auto made = make(dir->path() / "data"); !made) {
    return std::unexpected(made.error());
  }
  fs::path data = dir->path() / "data";
  all.folders.emplace(key, std::move(*dir));
  return data;
}

} // namespace

std::expected<void, std::string>
copy_data_template(const std::string& key,
                   const std::function<std::expected<void, std::string>(const fs::path&)>& make,
                   const fs::path& target, const std::optional<Account>& owner) {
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
