// The packages a person installs, installed and run as a person does: the folder archive
// unpacked anywhere, and the Debian package on this computer (`apt-get install ./…deb`, which
// needs root and never touches a Lanternix package that was installed before the test ran). In
// each, the shipped program starts on the display from where the package put it, its MCP server
// answers the package's lanx with the token the settings screen's set-up wrote, every licence row
// names a text the package holds or the address where the text is published, and the program
// writes nothing where the package lies, so taking the package away (the folder deleted,
// `apt-get remove`) leaves nothing but the user's own folders. The build folder that
// `scripts/start` runs the program from has the same layout, and a program there finds its
// companions too.
#include "app/tests/packages.hpp"
#include "app/tests/programs.hpp"
#include "app/tests/window_fixture.hpp"
#include "app/updates/install.hpp"
#include "app/updates/tests/release_kit.hpp"
#include "base/app_id.hpp"
#include "base/files.hpp"
#include "base/json_text.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "core/app_handlers.hpp"
#include "testing/core_host/tests/host_process.hpp"
#include "testing/harness/build_locations.hpp"
#include "testing/harness/required.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

namespace lanternix::app::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using updates::testing::folder_files;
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

// Whether dpkg holds anything of a lanternix package: its files, its configuration, or a half
// finished installation or removal. A package removed wholly is unknown to dpkg or recorded as
// "not-installed".
bool lanternix_package_present() {
  const auto status = run_as_is("dpkg-query", {"-W", "-f=${db:Status-Status}", "lanternix"},
                                base::inherited_environment())
                          .out;
  return !status.empty() && status != "not-installed";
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

// The paths below the folders that packages and the system own whose names mention lanternix.
std::vector<std::string> lanternix_paths_in_system_folders() {
  std::vector<std::string> found;
  for (const char* top : {"/usr", "/etc", "/opt"}) {
    std::error_code error;
    for (fs::recursive_directory_iterator
             walk(top, fs::directory_options::skip_permission_denied, error),
         end;
         !error && walk != end; walk.increment(error)) {
      if (walk->path().filename().string().find("lanternix") != std::string::npos) {
        found.push_back(walk->path().string());
      }
    }
  }
  return found;
}

// The server address that lanx's profile in the user's configuration folder names; empty when
// there is none.
std::string profile_url(const fs::path& config_home) {
  auto text = base::read_file(config_home / "lanternix" / "lanx.json");
  boost::system::error_code error;
  const auto parsed = text ? json::parse(*text, error) : json::value();
  const auto* url = !error && parsed.is_object() ? parsed.as_object().if_contains("url") : nullptr;
  return url && url->is_string() ? std::string(url->as_string()) : std::string();
}

// A copy of the shipped program installed from its package, run by a user with the folders of
// this test's home (those the window tests give every program they start).
class InstalledCopy : public WindowFixture {
protected:
  fs::path data_home() const { return home_.path() / "data"; }
  fs::path config_home() const { return home_.path() / "config"; }

  // The user's folders as the settings screen's "Set up lanx" leaves them, with one saved
  // connection, made by the core host on the program's data folder before the program first
  // opens it: the MCP server on, a CLI token, and lanx's profile naming the server and the token.
  void set_up_lanx() {
    fs::create_directories(home_.path() / "host");
    auto host = lanternix::testing::host::start_host_on(
        data_home() / std::string(base::app_identifier), home_.path() / "host", {},
        {"XDG_CONFIG_HOME=" + config_home().string()});
    ASSERT_TRUE(host);
    auto call = [&](const std::string& method, const std::string& params) {
      const auto text = host->call(method, params);
      boost::system::error_code error;
      auto answer = json::parse(text, error);
      const auto* result =
          !error && answer.is_object() ? answer.as_object().if_contains("result") : nullptr;
      EXPECT_NE(result, nullptr) << method << ": " << text;
      return result ? *result : json::value();
    };
    const auto env = call("env.save", R"({"env":{"name":"dev"}})");
    ASSERT_TRUE(env.is_object());
    call("conn.save", R"({"conn":{"envId":)" + base::to_json_text(env.at("id")) +
                          R"(,"name":"pg","kind":"postgres","host":"127.0.0.1","port":1,)"
                          R"("writeUser":"lanx"},"secrets":{}})");
    call("cli.setup", "{}");
    EXPECT_EQ(lanternix::testing::host::stop_host(*host).code, 0);
  }

  // Starts the installed program on the display and waits until its MCP server runs: the
  // server's runtime file names this release and the port the program took (the suite's own,
  // which the window tests store in every data folder), and lanx's profile has followed the
  // server there. Null after a test failure.
  std::unique_ptr<RunningProgram> start_installed(const fs::path& program) {
    auto started = RunningProgram::start(*session_, program.string(), user());
    EXPECT_TRUE(started) << started.error();
    if (!started) {
      return nullptr;
    }
    auto running = std::move(*started);
    const fs::path runtime = home_.path() / ".solvance" / "lanternix" / "runtime.json";
    json::value written;
    const bool serving = eventually(
        [&] {
          auto text = base::read_file(runtime);
          boost::system::error_code error;
          written = text ? json::parse(*text, error) : json::value();
          return !error && written.is_object() && written.as_object().contains("port");
        },
        120s);
    EXPECT_TRUE(serving) << running->log();
    if (!serving) {
      return nullptr;
    }
    EXPECT_EQ(written.at("version"), json::value(core::program_version()));
    const std::string url =
        "http://127.0.0.1:" + json::serialize(written.at("port")) + "/mcp/personal";
    EXPECT_TRUE(eventually([&] { return profile_url(config_home()) == url; }, 60s))
        << profile_url(config_home()) << "\n"
        << running->log();
    return running;
  }

  // `lanx ls` as the user types it, with `lanx` the program found on their PATH or the one named,
  // lists the saved connection through the running program's server.
  void expect_lanx_lists(const std::string& lanx) {
    const auto listed = run_as_is(
        lanx, {"ls"},
        {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home_.path().string(),
         "XDG_CONFIG_HOME=" + config_home().string(), "XDG_DATA_HOME=" + data_home().string()});
    EXPECT_EQ(listed.status.code, 0) << listed.err;
    EXPECT_EQ(listed.out, "ref,engine,database,environment\ndev/pg,postgres,,dev\n") << listed.err;
  }
};

class FolderArchive : public InstalledCopy {};

TEST_F(FolderArchive, ShippedProgramRunsFromTheUnpackedFolderAndWritesNothingThere) {
  const std::string version(core::program_version());
  const auto archive = make_package(home_.path() / "packages", "tar", program_path, version);
  ASSERT_FALSE(archive.empty());
  const auto folder = unpack_archive(archive, home_.path() / "opt", version);
  const auto unpacked = folder_files(folder);
  expect_licence_texts_shipped(folder);
  set_up_lanx();
  ASSERT_FALSE(HasFatalFailure());

  const auto program = start_installed(folder / "bin" / "lanternix");
  ASSERT_TRUE(program);
  expect_lanx_lists((folder / "bin" / "lanx").string());
  end_session(*program);
  EXPECT_EQ(folder_files(folder), unpacked);
}

// Held by a test that installs the lanternix package, from before it looks for an installed one
// until it has removed its own: test runs on one computer share one dpkg.
constexpr const char* package_lock_path = "/run/lock/lanternix-package-test.lock";

class DebianPackage : public InstalledCopy {
protected:
  void SetUp() override {
    InstalledCopy::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    LANTERNIX_REQUIRE_PROGRAM(::geteuid() == 0,
                              "installing the Debian package takes root (apt-get install)");
    lock_ = base::UniqueFd(::open(package_lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(lock_) << package_lock_path << ": " << std::strerror(errno);
    ASSERT_TRUE(eventually([&] { return ::flock(lock_.get(), LOCK_EX | LOCK_NB) == 0; }, 300s))
        << "another test run kept the lanternix package for five minutes";
    LANTERNIX_REQUIRE_PROGRAM(!lanternix_package_present(),
                              "a lanternix package is on this computer; the test leaves it alone");
  }

  // Whatever happened in the test, the package it installed goes again.
  void TearDown() override {
    if (installed_) {
      apt_get({"remove", "-y", "-qq", "lanternix"});
    }
  }

  bool installed_ = false;

private:
  base::UniqueFd lock_;
};

TEST_F(DebianPackage, InstallsRunsAndIsRemovedWholly) {
  const std::string version(core::program_version());
  const auto deb = make_package(home_.path() / "packages", "deb", program_path, version);
  ASSERT_FALSE(deb.empty());
  const auto paths = package_paths(deb);
  const auto depends = run("dpkg-deb", {"-f", deb.string(), "Depends"});
  EXPECT_NE(depends.find("libwebkit2gtk-4.1-0"), std::string::npos) << depends;
  EXPECT_NE(depends.find("libc6"), std::string::npos) << depends;
  set_up_lanx();
  ASSERT_FALSE(HasFatalFailure());

  installed_ = true;
  const auto installed =
      apt_get({"install", "-y", "-qq", "./" + deb.filename().string()}, deb.parent_path());
  ASSERT_TRUE(installed.status.success()) << installed.out << installed.err;
  for (const auto& path : {
           "/usr/bin/lanternix",
           "/usr/bin/lanx",
           "/usr/lib/lanternix/libsherpa-onnx-c-api.so",
           "/usr/lib/lanternix/libonnxruntime.so",
           "/usr/share/applications/dev.lanternix.app.desktop",
           "/usr/share/icons/hicolor/64x64/apps/dev.lanternix.app.png",
           "/usr/share/icons/hicolor/scalable/apps/dev.lanternix.app.svg",
       }) {
    EXPECT_TRUE(paths.contains(path)) << path;
    EXPECT_TRUE(fs::is_regular_file(path)) << path;
  }
  expect_licence_texts_shipped("/usr");

  // lanx is on the PATH a login gets, and lists through the program started from /usr/bin.
  const std::vector<std::string> user_path{"PATH=/usr/local/bin:/usr/bin:/bin",
                                           "HOME=" + home_.path().string()};
  EXPECT_EQ(base::trim(run_as_is("sh", {"-c", "command -v lanx"}, user_path).out), "/usr/bin/lanx");
  const auto program = start_installed("/usr/bin/lanternix");
  ASSERT_TRUE(program);
  expect_lanx_lists("lanx");
  end_session(*program);

  const auto removed = apt_get({"remove", "-y", "-qq", "lanternix"});
  ASSERT_TRUE(removed.status.success()) << removed.out << removed.err;
  installed_ = false;
  EXPECT_FALSE(lanternix_package_present());
  for (const auto& path : paths) {
    if (!path.ends_with("/")) {
      EXPECT_FALSE(fs::exists(path)) << path;
    }
  }
  EXPECT_EQ(lanternix_paths_in_system_folders(), std::vector<std::string>{});
  // What the program wrote is the user's, in the user's folders, and stays.
  EXPECT_TRUE(fs::is_directory(data_home() / std::string(base::app_identifier)));
  EXPECT_TRUE(fs::is_regular_file(config_home() / "lanternix" / "lanx.json"));
}

class BuildFolder : public WindowFixture {};

// The test driver lies in the build folder's tests/, a sibling of the bin/ that `scripts/start`
// runs the program from: both find their companions from the same folder above.
TEST_F(BuildFolder, TheProgramFindsItsSpeechLibraryAndLicenceTextsBesideIt) {
  const fs::path& build = lanternix::testing::build_root();
  ASSERT_EQ(fs::path(program_path).parent_path().parent_path(), build);
  ASSERT_EQ(fs::path(probe_path).parent_path().parent_path(), build);
  const auto program = start_loaded(probe_path, user());
  ASSERT_TRUE(program);
  expect_speech_companions_found(*program, build);
  quit(*program);
}

} // namespace
} // namespace lanternix::app::testing
