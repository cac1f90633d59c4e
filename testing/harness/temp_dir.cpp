/*
 * Makes a uniquely named folder with mkdtemp and ties it to one object. A non-empty path_ means
 * this object still has a folder to delete, so a move empties its source and a repeated remove()
 * does nothing.
 */
#include "testing/harness/temp_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace lanternix::testing {

namespace fs = std::filesystem;

std::expected<TempDir, std::string> TempDir::create(std::string_view prefix) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) {
    base = "/tmp";
  }
  // mkdtemp writes the chosen name over the six X's in place, so the pattern must be a mutable
  // string.
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected("cannot create a folder like " + pattern + ": " + std::strerror(errno));
  }
  return TempDir(fs::path(pattern));
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    // Overwriting path_ first would leave the old folder on disk with no owner.
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempDir::~TempDir() {
  remove();
}

void TempDir::remove() {
  if (!path_.empty()) {
    std::error_code ec;
    fs::remove_all(path_, ec);
    path_.clear();
  }
}

} // namespace lanternix::testing
