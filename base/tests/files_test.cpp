#include "base/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
