/*
 * Works out the data folder and its lock and socket paths, and takes or queries the lock that
 * marks a folder as in use. Both lock functions open the same file and describe the same
 * whole-file range, so the query sees what the other has taken. The lock belongs to the open file
 * description, so it lasts as long as the descriptor handed to the caller stays open.
 */
#include "base/instance_lock.hpp"

#include "base/app_id.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace lanternix::base {

namespace fs = std::filesystem;

namespace {

// A length of 0 means up to the end of the file, however long it is, so an empty file can be
// locked too. The braces also zero `l_pid`, which open file description locks require.
struct flock whole_file(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return lock;
}

UniqueFd open_lock_file(const fs::path& data_folder, int flags) {
  return UniqueFd(::open(instance_lock_path(data_folder).c_str(),
                         flags | O_CLOEXEC | O_NOFOLLOW, 0600));
}

} // namespace

std::optional<fs::path> program_data_folder(const std::optional<std::string>& xdg_data_home,
                                            const std::optional<std::string>& home) {
  if (xdg_data_home && !xdg_data_home->empty()) {
    return fs::path(*xdg_data_home) / app_identifier;
  }
  if (home && !home->empty()) {
    return fs::path(*home) / ".local" / "share" / app_identifier;
  }
  return std::nullopt;
}

fs::path instance_lock_path(const fs::path& data_folder) {
  return data_folder / "instance.lock";
}

fs::path instance_socket_path(const fs::path& data_folder) {
  return data_folder / "instance.sock";
}

std::expected<UniqueFd, LockRefused> take_instance_lock(const fs::path& data_folder) {
  // Opened for writing as well, since a write lock needs a writable descriptor.
  UniqueFd fd = open_lock_file(data_folder, O_RDWR | O_CREAT);
  if (!fd) {
    return std::unexpected(LockRefused{
        false, instance_lock_path(data_folder).string() + ": " + std::strerror(errno)});
  }
  struct flock lock = whole_file(F_WRLCK);
  if (::fcntl(fd.get(), F_OFD_SETLK, &lock) != 0) {
    const int err = errno;
    // Either code may report a conflicting lock; other errors mean that locking itself failed.
    const bool held = err == EAGAIN || err == EACCES;
    return std::unexpected(LockRefused{held, instance_lock_path(data_folder).string() + ": " +
                                                 std::strerror(err)});
  }
  return fd;
}

bool instance_lock_held(const fs::path& data_folder) {
  // Opened without O_CREAT, so asking leaves no file behind; a file that cannot be opened counts
  // as not held.
  UniqueFd fd = open_lock_file(data_folder, O_RDONLY);
  if (!fd) {
    return false;
  }
  // A write lock is asked about, so any lock another holds answers.
  struct flock lock = whole_file(F_WRLCK);
  // F_OFD_GETLK overwrites `lock` with a conflicting lock, or sets only its type to F_UNLCK when
  // there is none.
  return ::fcntl(fd.get(), F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

} // namespace lanternix::base
