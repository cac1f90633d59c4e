#include "base/files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace lanternix::base;
namespace fs = std::filesystem;

namespace {

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

} // namespace

TEST(PrivateFiles, FolderAndFileGetTheirModesFromTheStart) {
    fs::path root = fs::temp_directory_path() / ("lanternix-files-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::path dir = root / "a" / "data";
    ASSERT_TRUE(create_private_dir(dir));
    EXPECT_EQ(mode_of(dir), 0700u);
    ASSERT_TRUE(create_private_dir(dir)) << "an existing folder is fine";
    ::chmod(dir.c_str(), 0755);
    ASSERT_TRUE(create_private_dir(dir));
    EXPECT_EQ(mode_of(dir), 0700u) << "an existing folder is narrowed";

    fs::path file = dir / "secret.txt";
    ASSERT_TRUE(write_file_atomic(file, "one"));
    ASSERT_TRUE(write_file_atomic(file, "two"));
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(read_file(file).value(), "two");
    EXPECT_TRUE(check_private_file(file));
    for (unsigned wide : {0640u, 0604u, 0660u}) {
        ::chmod(file.c_str(), wide);
        EXPECT_FALSE(check_private_file(file)) << std::oct << wide;
    }
    EXPECT_FALSE(check_private_file(dir)) << "a folder is not a file";
    EXPECT_FALSE(check_private_file(dir / "missing"));
    EXPECT_FALSE(read_file(dir / "missing"));
    fs::remove_all(root);
}

// A private file is made 0600 and kept from children, and a link planted where it goes is
// refused: neither the link nor what it points to is written.
TEST(PrivateFiles, OpeningOneRefusesALinkAndKeepsItFromChildren) {
  fs::path root = fs::temp_directory_path() / ("lanternix-open-" + std::to_string(::getpid()));
  fs::remove_all(root);
  ASSERT_TRUE(create_private_dir(root));
  const fs::path target = root / "elsewhere.txt";
  ASSERT_TRUE(write_file_atomic(target, "kept"));
  fs::create_symlink(target, root / "planted.log");

  struct Case {
    const char* name;
    int flags;
    bool opens;
  };
  for (const Case& each :
       {Case{"new.log", O_WRONLY | O_TRUNC, true},
        Case{"new.log", O_WRONLY | O_TRUNC, true}, // it exists now
        Case{"planted.log", O_WRONLY | O_TRUNC, false}, Case{"planted.log", O_RDONLY, false}}) {
    SCOPED_TRACE(each.name);
    const fs::path path = root / each.name;
    const int fd = open_private_file(path.c_str(), each.flags);
    EXPECT_EQ(fd >= 0, each.opens);
    if (fd < 0) {
      EXPECT_EQ(errno, ELOOP);
      continue;
    }
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
    EXPECT_EQ(mode_of(path), 0600u);
  }
  EXPECT_EQ(read_file(target).value(), "kept");
  fs::remove_all(root);
}
