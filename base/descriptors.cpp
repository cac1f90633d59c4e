/*
 * Sets the close-on-exec flag on the descriptors above standard error that are open at the time of
 * the call. One system call covers the range where the kernel supports it; otherwise the
 * descriptors are walked one by one.
 */
#include "base/descriptors.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace lanternix::base {

namespace {

// A number that is no longer open makes F_GETFD fail and is passed over.
void mark_one(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
    ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// For kernels before 5.11, which lack close_range's close-on-exec form: each open descriptor as
// /proc lists it.
void mark_listed() {
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) {
    return;
  }
  const int own = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // "." and ".." hold no digits and drop out here, as does the listing's own descriptor, which
    // is closed below.
    if (end != entry->d_name && *end == '\0' && fd > STDERR_FILENO && fd != own) {
      mark_one(static_cast<int>(fd));
    }
  }
  ::closedir(listing);
}

} // namespace

void mark_descriptors_close_on_exec() {
  if (::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
    return;
  }
  mark_listed();
}

} // namespace lanternix::base
