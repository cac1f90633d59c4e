#include "app/tests/packages.hpp"

#include "app/tests/programs.hpp"
#include "app/updates/tests/release_kit.hpp"
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace lanternix::app::testing {

namespace fs = std::filesystem;

fs::path make_package(const fs::path& out, const std::string& format, const fs::path& program,
                      const std::string& version) {
  fs::create_directories(out);
  const std::string printed = updates::testing::run(
      "env",
      {std::string("LANTERNIX_BUILD_DIR=") + build_dir, "bash",
       (fs::path(source_dir) / "scripts" / "package").string(), "--no-build", "--only", format,
       "--out", out.string(), "--program", program.string(), "--version", version},
      std::nullopt, std::chrono::seconds(300));
  const auto made = fs::path(std::string(base::trim(printed)));
  EXPECT_TRUE(fs::is_regular_file(made)) << "the packaging command printed: " << printed;
  return fs::is_regular_file(made) ? made : fs::path();
}

fs::path unpack_archive(const fs::path& archive, const fs::path& into, const std::string& version) {
  fs::create_directories(into);
  updates::testing::run("tar", {"-xzf", archive.string(), "-C", into.string()});
  return into / ("lanternix-" + version);
}

} // namespace lanternix::app::testing
