// The installation over a program folder: a whole swap or nothing, the archives it refuses,
// and the package-format mark packaging writes into the program.
#include "app/updates/install.hpp"
#include "app/updates/tests/release_kit.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "core/language.hpp"
#include "testing/harness/temp_dir.hpp"

#include <gtest/gtest.h>

namespace lanternix::app::updates {
namespace {

namespace fs = std::filesystem;
using namespace testing;

class Install : public ::testing::Test {
protected:
  void SetUp() override {
    auto dir = lanternix::testing::TempDir::create("lanternix-install-");
    ASSERT_TRUE(dir) << dir.error();
    dir_ = std::move(*dir);
    folder_ = dir_.path() / "opt" / "lanternix-1.0.0";
    program_ = folder_ / "bin" / "lanternix";
    fs::create_directories(folder_ / "share");
    fs::create_directories(program_.parent_path());
    ASSERT_TRUE(base::write_file_atomic(program_, "#!/bin/sh\necho old\n", 0755));
    ASSERT_TRUE(base::write_file_atomic(folder_ / "share" / "old.txt", "old only", 0644));
    fs::permissions(folder_, fs::perms(0755));
    before_ = folder_files(folder_);
  }

  // Nothing but the folder itself is left beside it.
  void expect_nothing_beside() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_.parent_path())) {
      names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"lanternix-1.0.0"});
  }

  lanternix::testing::TempDir dir_;
  fs::path folder_;
  fs::path program_;
  std::map<std::string, std::string> before_;
};

TEST_F(Install, SwapsTheWholeFolder) {
  const std::map<std::string, std::string> next{{"bin/lanternix", "#!/bin/sh\necho new\n"},
                                                {"bin/lanx", "#!/bin/sh\necho lanx\n"},
                                                {"share/notes.txt", "new notes"}};
  std::map<std::string, std::string> archived;
  for (const auto& [path, text] : next) {
    archived["lanternix-1.1.0/" + path] = text;
  }
  const auto archive = make_archive(dir_.path(), "next.tar.gz", archived);
  auto installed = install_program_folder(archive, program_);
  ASSERT_TRUE(installed) << installed.error().detail;
  // The installed folder keeps its path and takes the new folder's content.
  EXPECT_EQ(folder_files(folder_), next);
  EXPECT_EQ(fs::status(folder_).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_NE(fs::status(program_).permissions() & fs::perms::owner_exec, fs::perms::none);
  expect_nothing_beside();
}

TEST_F(Install, RefusedArchivesLeaveTheProgramAsItWas) {
  const fs::path not_gzip = dir_.path() / "plain.bin";
  ASSERT_TRUE(base::write_file_atomic(not_gzip, "this is not an archive"));
  const fs::path link_dir = dir_.path() / "linked";
  fs::create_directories(link_dir);
  fs::create_directories(link_dir / "lanternix-1.1.0" / "bin");
  fs::create_symlink("/etc/passwd", link_dir / "lanternix-1.1.0" / "bin" / "lanternix");
  base::Command tar_link{
      "tar",
      {"-czf", (dir_.path() / "link.tar.gz").string(), "-C", link_dir.string(), "lanternix-1.1.0"},
      base::inherited_environment()};
  ASSERT_TRUE(
      base::run_capture(tar_link, std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  const fs::path escaping_dir = dir_.path() / "escape" / "inner";
  fs::create_directories(escaping_dir / "lanternix-1.1.0" / "bin");
  ASSERT_TRUE(base::write_file_atomic(escaping_dir / "lanternix-1.1.0" / "bin" / "lanternix",
                                      "#!/bin/sh\n", 0755));
  ASSERT_TRUE(base::write_file_atomic(dir_.path() / "escape" / "evil", "x", 0644));
  base::Command tar_escape{"tar",
                           {"-czPf", (dir_.path() / "escape.tar.gz").string(), "-C",
                            escaping_dir.string(), "lanternix-1.1.0", "../evil"},
                           base::inherited_environment()};
  ASSERT_TRUE(
      base::run_capture(tar_escape, std::chrono::steady_clock::now() + std::chrono::seconds(30)));

  struct Case {
    fs::path archive;
    const char* why;
  };
  const std::vector<Case> cases{
      {not_gzip, "not an archive"},
      {make_archive(dir_.path(), "noprog.tar.gz", {{"lanternix-1.1.0/bin/lanx", "#!/bin/sh\n"}}),
       "no program"},
      {make_archive(dir_.path(), "noexec.tar.gz",
                    {{"lanternix-1.1.0/bin/lanternix", "not executable"}}),
       "program not executable"},
      {make_archive(dir_.path(), "bare.tar.gz", {{"bin/lanternix", "#!/bin/sh\n"}}),
       "no folder around the program"},
      {make_archive(dir_.path(), "two.tar.gz",
                    {{"lanternix-1.1.0/bin/lanternix", "#!/bin/sh\n"}, {"extra.txt", "x"}}),
       "a file beside the folder"},
      {dir_.path() / "link.tar.gz", "a symbolic link"},
      {dir_.path() / "escape.tar.gz", "a path out of the folder"},
  };
  for (const auto& [archive, why] : cases) {
    auto refused = install_program_folder(archive, program_);
    ASSERT_FALSE(refused) << why;
    EXPECT_EQ(refused.error().kind, FailureKind::wrong_format)
        << why << ": " << refused.error().detail;
    EXPECT_EQ(folder_files(folder_), before_) << why;
    expect_nothing_beside();
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "opt" / "evil"));

  // A program that is not in a folder of its own is never swapped out.
  const auto good =
      make_archive(dir_.path(), "good.tar.gz", {{"lanternix-1.1.0/bin/lanternix", "#!/bin/sh\n"}});
  for (const fs::path& program :
       {fs::path("/usr/bin/lanternix"), fs::path("/usr/lib/lanternix/bin/lanternix"),
        folder_ / "lanternix", dir_.path() / "opt" / "bin" / "lanternix"}) {
    auto refused = install_program_folder(good, program);
    ASSERT_FALSE(refused) << program;
    EXPECT_EQ(refused.error().kind, FailureKind::wrong_format) << program;
  }
  EXPECT_EQ(folder_files(folder_), before_);
}

TEST(PackageFormat, PackagingMarksTheProgramOnce) {
  auto dir = lanternix::testing::TempDir::create("lanternix-mark-");
  ASSERT_TRUE(dir);
  // This test program carries the mark too, unset: it runs from a build folder.
  EXPECT_EQ(package_format(), PackageFormat::none);
  EXPECT_FALSE(checks_on_its_own(PackageFormat::none));
  const fs::path copy = dir->path() / "program";
  fs::copy_file(running_program(), copy);
  ASSERT_TRUE(mark_package_format(copy, "tar"));
  const auto bytes = file_text(copy);
  const std::string tag = std::string("LANTERNIX_PACKAGE") + "_FORMAT=";
  const auto at = bytes.find(tag + "tar" + std::string(29, '\0'));
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(bytes.find(tag + "tar", at + 1), std::string::npos);
  // Marked once, it cannot be marked again; unknown formats are refused.
  EXPECT_FALSE(mark_package_format(copy, "deb"));
  EXPECT_FALSE(mark_package_format(running_program(), "zip"));

  const bool was_english = core::language_is_english();
  core::set_language_english(true);
  EXPECT_EQ(not_installed_notice(PackageFormat::none),
            "This Lanternix wasn't installed by its installer (a build folder): it doesn't "
            "update itself.");
  EXPECT_FALSE(not_installed_notice(PackageFormat::tar));
  EXPECT_NE(not_installed_notice(PackageFormat::deb)->find("sudo apt install"), std::string::npos);
  EXPECT_TRUE(checks_on_its_own(PackageFormat::deb));
  core::set_language_english(was_english);
}

} // namespace
} // namespace lanternix::app::updates
