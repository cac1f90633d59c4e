// The packages installed as a person installs them. The folder archive unpacked anywhere runs
// the shipped program. The Debian package on this computer: `apt-get install ./…deb` puts the
// program, lanx on the PATH, the speech library and the licence texts where the program looks,
// the program starts, answers requests and finds its speech library and licence texts, and
// `apt-get remove` takes every file away again; that test needs root and never touches a
// Lanternix package that was installed before it ran. The build folder that `scripts/start` runs
// the program from has the same layout, and a program there finds them too.
#include "app/tests/packages.hpp"
#include "app/tests/programs.hpp"
#include "app/tests/window_fixture.hpp"
#include "app/updates/install.hpp"
#include "app/updates/tests/release_kit.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "core/app_handlers.hpp"
#include "testing/harness/required.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <unistd.h>

namespace lanternix::app::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using updates::testing::run;

const std::vector<std::string> apt_environment{"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                               "DEBIAN_FRONTEND=noninteractive"};

base::Captured run_as_is(const std::string& program, std::vector<std::string> args,
                         const std::vector<std::string>& environment,
                         std::optional<fs::path> directory = std::nullopt) {
  base::Command command{program, std::move(args), environment};
  command.directory = std::move(directory);
  command.err = base::Stdio::pipe;
  auto ran = base::run_capture(command, std::chrono::steady_clock::now() + 300s);
  EXPECT_TRUE(ran) << program << ": " << (ran ? "" : ran.error().message);
  return ran ? *ran : base::Captured{};
}

bool lanternix_package_installed() {
  const auto status = run_as_is("dpkg-query", {"-W", "-f=${db:Status-Status}", "lanternix"},
                                base::inherited_environment());
  return status.out == "installed";
}

// apt-get with `args`, waiting its turn when another package manager run holds dpkg's lock (the
// machine's own updates, another test run) instead of failing at once.
base::Captured apt_get(std::vector<std::string> args,
                       std::optional<fs::path> directory = std::nullopt) {
  args.insert(args.begin(), {"-o", "DPkg::Lock::Timeout=240"});
  return run_as_is("apt-get", std::move(args), apt_environment, std::move(directory));
}

// The paths a package holds: folders ending in "/", files without.
std::set<std::string> package_paths(const fs::path& deb) {
  std::set<std::string> paths;
  std::istringstream listing(
      run("sh", {"-c", "dpkg-deb --fsys-tarfile \"$0\" | tar -t", deb.string()}));
  for (std::string line; std::getline(listing, line);) {
    if (line.starts_with("./") && line != "./") {
      paths.insert(line.substr(1));
    }
  }
  return paths;
}

// Removes the package at the end of the test, whatever happened in between.
struct RemoveAtEnd {
  bool armed = true;
  ~RemoveAtEnd() {
    if (armed) {
      apt_get({"remove", "-y", "-qq", "lanternix"});
    }
  }
};

class FolderArchive : public WindowFixture {};

TEST_F(FolderArchive, ShippedProgramRunsFromTheUnpackedFolder) {
  const std::string version(core::program_version());
  const auto archive = make_package(home_.path() / "packages", "tar", program_path, version);
  ASSERT_FALSE(archive.empty());
  const auto folder = unpack_archive(archive, home_.path() / "opt", version);
  RunningProgram::Options options{home_.path(), home_.path() / "data", {}, {}};
  auto started = RunningProgram::start(*session_, (folder / "bin" / "lanternix").string(), options);
  ASSERT_TRUE(started) << started.error();
  // The core has opened its store and started its MCP server once the server's runtime file
  // names this release.
  const fs::path runtime = home_.path() / ".solvance" / "lanternix" / "runtime.json";
  json::value written;
  EXPECT_TRUE(eventually(
      [&] {
        auto text = base::read_file(runtime);
        boost::system::error_code error;
        written = text ? json::parse(*text, error) : json::value();
        return !error && written.is_object();
      },
      120s))
      << (*started)->log();
  ASSERT_TRUE(written.is_object());
  EXPECT_EQ(written.at("version"), json::value(version));
}

class DebianPackage : public WindowFixture {};

TEST_F(DebianPackage, InstallsRunsAndIsRemovedWholly) {
  LANTERNIX_REQUIRE_PROGRAM(::geteuid() == 0,
                            "installing the Debian package takes root (apt-get install)");
  LANTERNIX_REQUIRE_PROGRAM(!lanternix_package_installed(),
                            "a lanternix package is installed on this computer; the test leaves "
                            "it alone");
  const std::string version(core::program_version());
  // The package of the program itself, and the same package shipping the test driver in its
  // place, so that the installed copy can be asked.
  const auto shipped = make_package(home_.path() / "shipped", "deb", program_path, version);
  const auto deb = make_package(home_.path() / "driver", "deb", probe_path, version);
  ASSERT_FALSE(shipped.empty());
  ASSERT_FALSE(deb.empty());
  const auto paths = package_paths(deb);
  EXPECT_EQ(package_paths(shipped), paths);
  const auto depends = run("dpkg-deb", {"-f", shipped.string(), "Depends"});
  EXPECT_EQ(run("dpkg-deb", {"-f", deb.string(), "Depends"}), depends);
  EXPECT_NE(depends.find("libwebkit2gtk-4.1-0"), std::string::npos) << depends;
  EXPECT_NE(depends.find("libc6"), std::string::npos) << depends;

  RemoveAtEnd remove;
  const auto installed =
      apt_get({"install", "-y", "-qq", "./" + deb.filename().string()}, deb.parent_path());
  ASSERT_TRUE(installed.status.success()) << installed.out << installed.err;

  const std::vector<std::string> where{
      "/usr/bin/lanternix",
      "/usr/bin/lanx",
      "/usr/lib/lanternix/libsherpa-onnx-c-api.so",
      "/usr/lib/lanternix/libonnxruntime.so",
      "/usr/share/lanternix/licenses/speech/Apache-2.0.txt",
      "/usr/share/lanternix/licenses/speech/CC-BY-4.0.txt",
      "/usr/share/lanternix/licenses/speech/MIT-silero-vad.txt",
      "/usr/share/lanternix/licenses/speech/MIT-onnxruntime.txt",
      "/usr/share/applications/dev.lanternix.app.desktop",
      "/usr/share/icons/hicolor/64x64/apps/dev.lanternix.app.png",
      "/usr/share/icons/hicolor/scalable/apps/dev.lanternix.app.svg",
  };
  for (const auto& path : where) {
    EXPECT_TRUE(paths.contains(path)) << path;
    EXPECT_TRUE(fs::is_regular_file(path)) << path;
  }

  // lanx is on the PATH a login gets.
  const std::vector<std::string> user_path{"PATH=/usr/local/bin:/usr/bin:/bin",
                                           "HOME=" + home_.path().string()};
  EXPECT_EQ(base::trim(run_as_is("sh", {"-c", "command -v lanx"}, user_path).out), "/usr/bin/lanx");
  const auto help = run_as_is("lanx", {"help"}, user_path);
  EXPECT_TRUE(help.status.success()) << help.err;
  EXPECT_TRUE(help.out.starts_with("lanx: the command line of Lanternix")) << help.out;

  // The installed program starts on the display and answers the page's requests.
  const auto started =
      start_loaded("/usr/bin/lanternix", {home_.path(), home_.path() / "data", {}, {}});
  ASSERT_TRUE(started);
  auto& program = *started;
  const auto state = rpc(program, "app.state");
  ASSERT_TRUE(state.is_object() && state.as_object().contains("ok")) << state;
  EXPECT_EQ(state.at("ok").at("version"), json::value(version));
  const auto update = rpc(program, "app.update", json::object{{"do", "status"}});
  ASSERT_TRUE(update.is_object() && update.as_object().contains("ok")) << update;
  EXPECT_EQ(update.at("ok").at("installable"), false);
  expect_speech_companions_found(program, "/usr");
  quit(program);

  const auto removed = apt_get({"remove", "-y", "-qq", "lanternix"});
  ASSERT_TRUE(removed.status.success()) << removed.out << removed.err;
  remove.armed = false;
  for (const auto& path : paths) {
    if (!path.ends_with("/")) {
      EXPECT_FALSE(fs::exists(path)) << path;
    }
  }
  EXPECT_FALSE(fs::exists("/usr/lib/lanternix"));
  EXPECT_FALSE(fs::exists("/usr/share/lanternix"));
}

class BuildFolder : public WindowFixture {};

// The test driver lies in the build folder's tests/, a sibling of the bin/ that `scripts/start`
// runs the program from: both find their companions from the same folder above.
TEST_F(BuildFolder, TheProgramFindsItsSpeechLibraryAndLicenceTextsBesideIt) {
  const fs::path build(build_dir);
  ASSERT_EQ(fs::path(program_path).parent_path().parent_path(), build);
  ASSERT_EQ(fs::path(probe_path).parent_path().parent_path(), build);
  const auto program = start_loaded(probe_path, {home_.path(), home_.path() / "data", {}, {}});
  ASSERT_TRUE(program);
  expect_speech_companions_found(*program, build);
  quit(*program);
}

} // namespace
} // namespace lanternix::app::testing
