#include "app/tests/packages.hpp"

#include "app/tests/window_fixture.hpp"
#include "app/updates/tests/release_kit.hpp"
#include "base/text.hpp"
#include "core/speech/speech_methods.hpp"
#include "testing/harness/build_locations.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace lanternix::app::testing {

namespace fs = std::filesystem;

// Packing is work, not waiting: the limit only ends a packaging command that hangs, and the
// sanitized programs take minutes to pack on a loaded machine.
constexpr std::chrono::seconds packing_limit{900};

fs::path make_package(const fs::path& out, const std::string& format, const fs::path& program,
                      const std::string& version) {
  fs::create_directories(out);
  const std::string printed = updates::testing::run(
      "env",
      {"LANTERNIX_BUILD_DIR=" + lanternix::testing::build_root().string(), "bash",
       (lanternix::testing::source_root() / "scripts" / "package").string(), "--no-build", "--only",
       format, "--out", out.string(), "--program", program.string(), "--version", version},
      std::nullopt, packing_limit);
  const auto made = fs::path(std::string(base::trim(printed)));
  EXPECT_TRUE(fs::is_regular_file(made)) << "the packaging command printed: " << printed;
  return fs::is_regular_file(made) ? made : fs::path();
}

fs::path unpack_archive(const fs::path& archive, const fs::path& into, const std::string& version) {
  fs::create_directories(into);
  updates::testing::run("tar", {"-xzf", archive.string(), "-C", into.string()});
  return into / ("lanternix-" + version);
}

namespace {

fs::path licence_folder(const fs::path& prefix) {
  return prefix / "share" / "lanternix" / "licenses" / "speech";
}

bool names_an_address(const fs::path& file) {
  return file.string().starts_with("https://");
}

// Each of the twelve rows names a text in `folder` by its file name, or an address.
void expect_rows_name_texts_in(const boost::json::array& rows, const fs::path& folder) {
  EXPECT_EQ(rows.size(), 12u);
  for (const auto& row : rows) {
    const fs::path file(std::string(row.at("file").as_string()));
    if (!names_an_address(file)) {
      EXPECT_TRUE(fs::is_regular_file(folder / file.filename())) << folder << ": " << file;
    }
  }
}

} // namespace

void expect_speech_companions_found(RunningProgram& program, const fs::path& prefix) {
  // This build carries no model set, so speech stays unavailable whatever the library does; the
  // status still says whether the library is there.
  const auto status = rpc(program, "speech.status");
  ASSERT_TRUE(status.is_object() && status.as_object().contains("ok"))
      << boost::json::serialize(status);
  EXPECT_EQ(status.at("ok").at("library"), true) << boost::json::serialize(status);
  EXPECT_EQ(status.at("ok").at("models"), false) << boost::json::serialize(status);

  const auto licences = rpc(program, "speech.licenses");
  ASSERT_TRUE(licences.is_object() && licences.as_object().contains("ok"))
      << boost::json::serialize(licences);
  const auto& rows = licences.at("ok").as_array();
  const fs::path folder = licence_folder(prefix);
  for (const auto& row : rows) {
    const fs::path file(std::string(row.at("file").as_string()));
    if (!names_an_address(file)) {
      EXPECT_EQ(file.parent_path(), folder) << file;
    }
  }
  expect_rows_name_texts_in(rows, folder);
}

void expect_licence_texts_shipped(const fs::path& prefix) {
  expect_rows_name_texts_in(core::speech_licenses(), licence_folder(prefix));
}

} // namespace lanternix::app::testing
