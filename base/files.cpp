/*
 * Creates, checks, writes and reads files and folders, with the checks on owner and mode that
 * private data needs. Except for `open_private_file`, which answers like `open(2)`, the functions
 * return either their result or a text built by `os_error` from the path and an error number.
 * `write_file_atomic` fills a temporary file and renames it into place only after its content has
 * been synced.
 */
#include "base/files.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace lanternix::base {

namespace fs = std::filesystem;

namespace {

// The error number comes in as a value because building the text may change `errno`; some callers
// pass a fixed code where no system call failed.
std::string os_error(std::string_view what, const fs::path& path, int err) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(err);
}

} // namespace

std::expected<void, std::string> create_private_dir(const fs::path& dir, unsigned mode) {
    std::error_code ec;
    if (dir.has_parent_path() && !fs::exists(dir.parent_path(), ec)) {
        fs::create_directories(dir.parent_path(), ec);
        if (ec) {
            return std::unexpected(os_error("cannot create", dir.parent_path(), ec.value()));
        }
    }
    // A folder that exists already is not an error yet: the checks below decide whether it will
    // do. They also catch a plain file at the path, for which `mkdir` gives EEXIST too.
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
        return std::unexpected(os_error("cannot create", dir, errno));
    }
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0) {
        return std::unexpected(os_error("cannot read", dir, errno));
    }
    if (!S_ISDIR(info.st_mode)) {
        return std::unexpected(os_error("not a folder:", dir, ENOTDIR));
    }
    // Checked before the mode, since an ordinary user can only `chmod` what they own.
    if (info.st_uid != ::geteuid()) {
        return std::unexpected(os_error("not the user's own folder:", dir, EPERM));
    }
    // A folder made earlier, by hand or by an older version, is narrowed to the mode asked for.
    if ((info.st_mode & 07777) != mode && ::chmod(dir.c_str(), mode) != 0) {
        return std::unexpected(os_error("cannot make private", dir, errno));
    }
    return {};
}

std::expected<void, std::string> check_private_file(const fs::path& path) {
    struct stat info {};
    // `lstat` looks at a link itself, not its target, so a link fails the regular-file test below.
    if (::lstat(path.c_str(), &info) != 0) {
        return std::unexpected(os_error("cannot read", path, errno));
    }
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        return std::unexpected(os_error("not the user's own file:", path, EPERM));
    }
    // Any permission bit of group or others refuses the file: 0640 & 077 is 040, while 0600 leaves
    // 0.
    if ((info.st_mode & 077) != 0) {
        return std::unexpected(os_error("others may read", path, EACCES));
    }
    return {};
}

int open_private_file(const char* path, int flags) noexcept {
    // The 0600 applies only when the call creates the file; an existing one keeps its mode.
    // `flags` must bring the access mode, such as O_WRONLY.
    return ::open(path, flags | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

std::expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view content, unsigned mode) {
    fs::path temp = path;
    // Beside the target, because `rename` cannot cross file systems; the process id keeps two
    // processes from sharing a temporary.
    temp += ".tmp-" + std::to_string(::getpid());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        return std::unexpected(os_error("cannot write", path, errno));
    }
    // The umask may have narrowed the mode further; never widen what the caller asked for.
    ::fchmod(fd, mode);
    size_t written = 0;
    // `write` may take only part of the content, so each round goes on from what has been written.
    while (written < content.size()) {
        ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Saved first, as `close` and `unlink` may overwrite `errno`.
            int err = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            return std::unexpected(os_error("cannot write", path, err));
        }
        written += static_cast<size_t>(n);
    }
    // Synced before the rename, or a crash could leave the target's name on content that never
    // reached the disk.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return std::unexpected(os_error("cannot write", path, err));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return std::unexpected(os_error("cannot write", path, err));
    }
    return {};
}

std::expected<std::string, std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::unexpected(os_error("cannot read", path, errno));
    }
    std::ostringstream content;
    // An empty file makes this insertion set the stream's fail bit, yet `str()` still answers the
    // empty text, so it is no error.
    content << in.rdbuf();
    return content.str();
}

} // namespace lanternix::base
