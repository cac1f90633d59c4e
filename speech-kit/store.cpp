/*
 * Keeps a model set on disk and decides whether it can be used. The quick path, set_is_installed,
 * compares the record in verified.json with the manifest and with each file's size and
 * modification time. check_existing_set falls back to verify_set_dir, which hashes the files and
 * writes that record last, through write_file_atomically. ModelStore shares two things between
 * threads: the published progress under its own mutex, and check_mutex, held for a whole check.
 * Between processes, read_other_progress relies on the flock on .lock.
 */
#include "speech-kit/store.hpp"

#include "base/files.hpp"
#include "speech-kit/digest.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace lanternix::speech {

namespace fs = std::filesystem;

namespace {

std::string os_error(int code) {
  return std::strerror(code);
}

} // namespace

std::optional<std::uint64_t> free_space_at(const fs::path& path) {
  fs::path at = path;
  std::error_code error;
  // Climbs to the nearest existing folder, since the target may not have been created yet: /a/b/c
  // with only /a present measures /a. A relative path may run out of parents and become empty,
  // which stands for the working directory. The root is its own parent, which ends the loop.
  while (!at.empty() && !fs::exists(at, error)) {
    const auto parent = at.parent_path();
    if (parent == at) {
      break;
    }
    at = parent;
  }
  if (at.empty()) {
    at = ".";
  }
  struct statvfs info {};
  if (statvfs(at.c_str(), &info) != 0) {
    return std::nullopt;
  }
  // f_bavail counts blocks of f_frsize bytes, not of f_bsize.
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

std::optional<SetProgress> ModelStore::progress() const {
  std::lock_guard lock(mutex_);
  return progress_;
}

void ModelStore::publish_set_progress(std::optional<SetProgress> progress) {
  std::lock_guard lock(mutex_);
  progress_ = progress;
}

int open_speech_file(const fs::path& path, int flags) {
  return base::open_private_file(path.c_str(), flags);
}

// The extension is replaced, so verified.json in process 4321 becomes verified.tmp-4321. It stays
// in the target's folder because rename cannot cross file systems. The name differs by process but
// not by thread, so writers of one target within a process must be kept apart.
fs::path temporary_sibling(const fs::path& target) {
  fs::path sibling = target;
  sibling.replace_extension(fmt::format("tmp-{}", getpid()));
  return sibling;
}

std::expected<void, std::string> write_file_atomically(const fs::path& target,
                                                       std::string_view bytes) {
  const fs::path temporary = temporary_sibling(target);
  const int fd = open_speech_file(temporary, O_WRONLY | O_TRUNC);
  if (fd < 0) {
    return std::unexpected(os_error(errno));
  }
  std::size_t written = 0;
  // write may take fewer bytes than asked, so the loop goes on from the count so far, and a call
  // interrupted by a signal is repeated.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Saved first, because close may change errno.
      const int code = errno;
      ::close(fd);
      return std::unexpected(os_error(code));
    }
    written += static_cast<std::size_t>(n);
  }
  // The flush has to come before the rename; otherwise a crash could leave the target's name on
  // contents that never reached the disk.
  if (::fsync(fd) != 0) {
    const int code = errno;
    ::close(fd);
    return std::unexpected(os_error(code));
  }
  // Checked because some file systems report a failed write only at close.
  if (::close(fd) != 0) {
    return std::unexpected(os_error(errno));
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    return std::unexpected(os_error(errno));
  }
  return {};
}

// The end of the file is not an error but gives a smaller count: offset 100 and most 50 on a file
// of 120 bytes answers 20, so a caller that needs the full range must compare. After a read error
// the digest may already hold part of the range and must not be used.
std::expected<std::uint64_t, std::string>
digest_file_range(const fs::path& path, std::uint64_t offset, std::uint64_t most, Sha256& digest) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(os_error(errno));
  }
  std::vector<unsigned char> buffer(1 << 20);
  std::optional<std::string> failure;
  std::uint64_t done = 0;
  while (done < most) {
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), most - done));
    const ssize_t n = ::pread(fd, buffer.data(), wanted, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      failure = os_error(errno);
      break;
    }
    if (n == 0) {
      break;
    }
    digest.update(buffer.data(), static_cast<std::size_t>(n));
    done += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  if (failure) {
    return std::unexpected(*failure);
  }
  return done;
}

std::expected<std::string, std::string> file_sha256(const fs::path& path) {
  Sha256 digest;
  auto read = digest_file_range(path, 0, std::numeric_limits<std::uint64_t>::max(), digest);
  if (!read) {
    return std::unexpected(std::move(read.error()));
  }
  return digest.hex();
}

std::uint64_t mtime_ns(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || info.st_mtim.tv_sec < 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000000000ull +
         static_cast<std::uint64_t>(info.st_mtim.tv_nsec);
}

// Entries are compared by position, so the record must list the files in the manifest's order, as
// verify_set_dir writes them. No contents are read: a file merely touched no longer matches its
// recorded time and sends the set to the full check.
bool verified_record_matches(const fs::path& folder, const Manifest& manifest) {
  const auto text = base::read_file(folder / "verified.json");
  if (!text) {
    return false;
  }
  const auto verified = read_verified(*text);
  if (!verified || verified->set != manifest.set ||
      verified->files.size() != manifest.files.size()) {
    return false;
  }
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    const auto& seen = verified->files[i];
    const auto& file = manifest.files[i];
    struct stat info {};
    const fs::path path = folder / file.path;
    if (seen.path != file.path || ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_size) != file.size || seen.size != file.size ||
        mtime_ns(path) != seen.mtime_ns) {
      return false;
    }
  }
  return true;
}

bool set_is_installed(const ModelStore& store) {
  return verified_record_matches(store.set_folder(), store.manifest);
}

// False means that a file is absent, has the wrong size or has the wrong digest; an error means
// that hashing or writing the record failed. check_existing_set depends on the difference, because
// only false lets it delete the folder.
std::expected<bool, std::string> verify_set_dir(const ModelStore& store, const fs::path& folder,
                                                std::span<const std::string> hashed) {
  Verified verified{store.manifest.set, {}};
  for (const auto& file : store.manifest.files) {
    const fs::path path = folder / file.path;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || static_cast<std::uint64_t>(info.st_size) != file.size) {
      return false;
    }
    if (std::find(hashed.begin(), hashed.end(), file.path) == hashed.end()) {
      auto digest = file_sha256(path);
      if (!digest) {
        return std::unexpected(std::move(digest.error()));
      }
      if (*digest != file.sha256) {
        return false;
      }
    }
    verified.files.push_back({file.path, static_cast<std::uint64_t>(info.st_size), mtime_ns(path)});
  }
  // Written after the last file has passed, so a check that stops early adds no record that the
  // quick check would accept.
  if (auto written = write_file_atomically(folder / "verified.json", verified_text(verified));
      !written) {
    return std::unexpected(std::move(written.error()));
  }
  return true;
}

std::expected<bool, std::string> check_existing_set(ModelStore& store) {
  std::lock_guard checking(store.check_mutex());
  // Tested under the lock: a thread that waited for another's check finds the new record here and
  // does not hash the set again.
  if (set_is_installed(store)) {
    return true;
  }
  const fs::path folder = store.set_folder();
  std::error_code error;
  if (!fs::is_directory(folder, error)) {
    return false;
  }
  // While this is published, store_state answers NeedsCheck and does not look at the folder.
  store.publish_set_progress(SetProgress{SetProgress::Kind::Verifying, 0, 0});
  auto passed = verify_set_dir(store, folder, {});
  store.publish_set_progress(std::nullopt);
  // An error leaves the folder in place, since a failed read does not prove the files bad. Past
  // this point the check has ended in false.
  if (!passed || *passed) {
    return passed;
  }
  // remove_all removes a symbolic link itself, never what it points to.
  fs::remove_all(folder, error);
  if (error) {
    return std::unexpected(error.message());
  }
  return false;
}

// The figures alone prove nothing, because the file can outlive the process that wrote it. They
// count only if they name this set and the lock is taken.
std::optional<Progress> read_other_progress(const ModelStore& store) {
  const auto text = base::read_file(store.speech_dir / ".progress.json");
  if (!text) {
    return std::nullopt;
  }
  auto progress = read_progress(*text);
  if (!progress || progress->set != store.manifest.set) {
    return std::nullopt;
  }
  const fs::path lock_path = store.speech_dir / ".lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  // LOCK_NB makes this a probe that does not wait. A lock gained here shows that no download holds
  // it, so it is given back at once and the figures are ignored.
  const bool held_elsewhere = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  if (!held_elsewhere) {
    ::flock(fd, LOCK_UN);
  }
  ::close(fd);
  if (held_elsewhere) {
    return *progress;
  }
  return std::nullopt;
}

} // namespace lanternix::speech
