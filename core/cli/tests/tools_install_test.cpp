// The helper-tool installer against a loopback HTTPS release site with a throwaway authority:
// jq fetched and checked against its digest, uv taken from the path or unpacked from its
// archive, the private Python made by uv, and each way a run fails with its message.
#include "core/cli/cli_paths.hpp"
#include "core/cli/tools_install.hpp"
#include "core/tests/core_fixture.hpp"
#include "testing/harness/required.hpp"
#include "testing/harness/test_ca.hpp"
#include "testing/harness/tools.hpp"
#include "testing/peers/release_site.hpp"

#include <fmt/format.h>
#include <fstream>
#include <sys/stat.h>
#include <thread>

namespace lanternix::core::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Has to agree with the address tool_sources forms from its version and asset name. A new jq
// version there needs the same change here, or the site has nothing to serve at the requested
// path.
constexpr std::string_view jq_path = "/jqlang/jq/releases/download/jq-1.7.1/jq-linux-amd64";
constexpr std::string_view uv_path =
    "/astral-sh/uv/releases/download/0.13.0/uv-x86_64-unknown-linux-gnu.tar.gz";

// The stream is a temporary that closes at the end of its statement. The text is therefore
// complete before the script can be run, and no open write handle makes the exec fail with
// ETXTBSY.
void write_script(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0755);
}

// A uv that makes the environment's python3 (a stub answering the probe with nothing missing)
// and installs nothing, keeping the arguments of its "pip install" one a line in "{itself}.args";
// `pip_exit` is its exit code for "pip install".
std::string uv_stub(int pip_exit) {
  // This is a format string, so doubled braces come out single and the lone pair takes `pip_exit`.
  // The venv branch leaves with 0 before that line, so a non-zero `pip_exit` fails the package
  // step and not the environment. The padded line and the blank one on standard error give
  // run_logged something to trim and something to drop.
  return fmt::format(R"(#!/bin/sh
if [ "$1" = pip ]; then
  printf '%s\n' "$@" > "$0.args"
fi
if [ "$1" = venv ]; then
  mkdir -p "$2/bin"
  printf '%s\n' '#!/bin/sh' "echo '{{\"missing\":[],\"prefix\":\"/v\",\"base\":\"/b\",\"version\":\"3.12.1\"}}'" > "$2/bin/python3"
  chmod 755 "$2/bin/python3"
  echo "   Creating virtual environment   " >&2
  echo "" >&2
  exit 0
fi
echo "Resolved 6 packages" >&2
exit {}
)",
                     pip_exit);
}

// Gives a test its own release site, authority file and search folder. The environment variables,
// search path and digests it sets belong to the whole process, so the destructor has to put them
// back or later tests would inherit them.
struct ToolsInstall : CoreFixture {
  ToolsInstall() {
    // The tests compare log lines with the English wording that pick_text chooses.
    set_language_english(true);
    auto ca = lanternix::testing::TestCa::create().value();
    auto cert = ca.issue_server_cert().value();
    ca_file = dir.path() / "ca.pem";
    // download_verified hands this file to curl as its authority list. Without it the site's
    // certificate would be rejected before a request is sent.
    std::ofstream(ca_file) << ca.cert_pem();
    site = std::make_unique<lanternix::testing::ReleaseSite>(cert.cert_pem, cert.key_pem);
    const std::string base = fmt::format("https://127.0.0.1:{}", site->port());
    // The three settings below are read only while this one is set. Without it the run would go to
    // the public release host.
    setenv("LANTERNIX_ALLOW_ENV", "1", 1);
    setenv("LANTERNIX_JQ_RELEASES", base.c_str(), 1);
    setenv("LANTERNIX_UV_RELEASES", base.c_str(), 1);
    setenv("LANTERNIX_TOOLS_CA", ca_file.c_str(), 1);
    // Only the test's own folder is searched: no jq, Python or uv of this machine.
    path_dir = dir.path() / "path";
    fs::create_directories(path_dir);
    override_search_path(path_dir.string());
  }
  ~ToolsInstall() override {
    override_search_path(std::nullopt);
    override_tool_digests(std::nullopt);
    for (const char* name : {"LANTERNIX_ALLOW_ENV", "LANTERNIX_JQ_RELEASES",
                             "LANTERNIX_UV_RELEASES", "LANTERNIX_TOOLS_CA"}) {
      unsetenv(name);
    }
  }

  // An empty `digest` stands for the true SHA-256 of the body, so the download passes; another
  // value makes it end in a checksum mismatch. The override holds both digests as one pair, so uv
  // gets a filler although no test here downloads it.
  void serve_jq(std::string digest = "") {
    lanternix::testing::SiteFile file;
    file.body = "#!/bin/sh\necho jq\n";
    site->put(std::string(jq_path), file);
    uv_digest = uv_digest.empty() ? std::string(64, '0') : uv_digest;
    override_tool_digests(std::pair{digest.empty() ? sha256_hex(file.body) : digest, uv_digest});
  }

  // For runs whose jq transfer fails before a digest is compared. The jq value matches nothing the
  // site serves, and it also replaces the pair left by the previous case.
  void serve_digests_only() {
    uv_digest = uv_digest.empty() ? std::string(64, '0') : uv_digest;
    override_tool_digests(std::pair{std::string(64, 'b'), uv_digest});
  }

  // The final event of run number `run` (counted from 1) once it came, with the log lines sent
  // during that run.
  json::object finished(std::vector<std::string>* lines = nullptr, int run = 1) {
    // The run works on another thread, so this polls: 3000 sleeps of 10 ms give it at least 30
    // seconds. A pass reads the events from the beginning again, which is why the counter and the
    // lines are declared inside the loop.
    for (int tries = 0; tries < 3000; ++tries) {
      int runs = 0;
      std::vector<std::string> during;
      for (const auto& seen : sink->seen()) {
        if (!seen.starts_with("tools ")) {
          continue;
        }
        auto event = json::parse(seen.substr(6)).as_object();
        if (event.contains("done")) {
          // A "done" event closes one run. With `run` = 2 the first one raises `runs` to 1 and
          // clears the collected lines, and the second returns with the lines sent between the
          // two.
          if (++runs == run) {
            if (lines) {
              *lines = during;
            }
            return event;
          }
          during.clear();
        } else if (event.contains("line")) {
          during.emplace_back(event.at("line").as_string());
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the run did not end";
    return {};
  }

  fs::path data() const { return core->data_dir; }

  fs::path ca_file;
  fs::path path_dir;
  std::string uv_digest;
  // A pointer because the site needs the certificate, which is first made in the constructor's
  // body.
  std::unique_ptr<lanternix::testing::ReleaseSite> site;
};

TEST_F(ToolsInstall, JqIsFetchedAndUvOnThePathMakesThePrivatePython) {
  serve_jq();
  write_script(path_dir / "uv", uv_stub(0));
  auto answer = call_raw("tools.install");
  ASSERT_TRUE(answer);
  // install_tools sets the flag before it reads the status for its answer.
  EXPECT_EQ(answer->at("installing"), true);
  std::vector<std::string> lines;
  const auto done = finished(&lines);
  EXPECT_EQ(done.at("ok"), true) << base::to_json_text(done);
  // The whole list is compared, so order counts too. The stub's padded line arrives trimmed and
  // its blank line is absent.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "jq 1.7.1 ↓", "jq ✓", "Python 3.12 ↓ (private, the system is untouched)",
                       "Creating virtual environment",
                       "pandas, openpyxl, xlsxwriter, matplotlib, reportlab, duckdb ↓",
                       "Resolved 6 packages", "Done"}));
  const auto& status = done.at("status");
  // The run clears its flag before it builds the status for the final event.
  EXPECT_EQ(status.at("installing"), false);
  EXPECT_EQ(status.at("jq").at("source"), "lanternix");
  EXPECT_EQ(status.at("python").at("source"), "lanternix");
  EXPECT_EQ(status.at("python").at("ok"), true);
  const fs::path jq = downloaded_jq_path(data());
  EXPECT_EQ(fs::status(jq).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(fs::read_symlink(tools_bin_dir(data()) / "jq"), jq);
  std::ifstream wrapper(tools_bin_dir(data()) / "python3");
  std::string text((std::istreambuf_iterator<char>(wrapper)), std::istreambuf_iterator<char>());
  // `exec` replaces the shell, so Python's exit status reaches the caller directly, and the quoted
  // "$@" keeps arguments with spaces whole.
  EXPECT_EQ(text, "#!/bin/sh\nexec '" + venv_python_path(data()).string() + "' \"$@\"\n");
  // One request in all: the uv on the search path spares its download.
  EXPECT_EQ(site->requests(), std::vector<std::string>{std::string(jq_path)});
  // Every package at its exact version, so each computer gets the same ones.
  std::ifstream pip_args(path_dir / "uv.args");
  std::vector<std::string> args;
  for (std::string line; std::getline(pip_args, line);) {
    args.push_back(line);
  }
  EXPECT_EQ(args, (std::vector<std::string>{
                      "pip", "install", "--python", venv_python_path(data()).string(),
                      "pandas==3.1.1", "openpyxl==3.1.5", "xlsxwriter==3.3.1", "matplotlib==3.11.2",
                      "reportlab==5.1.0", "duckdb==2.0.0"}));
}

// The cases share one fixture and run in order, so the loop clears the tools folder and the stub
// uv before it prepares the next case.
TEST_F(ToolsInstall, EachFailureEndsTheRunWithItsMessage) {
  const std::string jq_url = site->url(std::string(jq_path));
  struct Case {
    std::string name;
    std::function<void(ToolsInstall&)> prepare;
    std::string last_line; // its start
  };
  const std::vector<Case> cases = {
      {"a wrong digest", [](ToolsInstall& t) { t.serve_jq(std::string(64, 'a')); },
       "Failed: checksum mismatch for " + jq_url},
      {"no such asset",
       [](ToolsInstall& t) {
         t.serve_digests_only();
         // CURLOPT_FAILONERROR turns the 404 into a curl error, so the message is curl's own text
         // and not the "HTTP {} for {}" one.
         t.site->put(std::string(jq_path), {404, "gone", "text/plain"});
       },
       "Failed: The requested URL returned error: 404"},
      {"a redirect to plain http",
       [](ToolsInstall& t) {
         t.serve_digests_only();
         lanternix::testing::SiteFile moved{302, "", "text/plain"};
         // Nothing needs to listen at this address: curl refuses the scheme before it connects.
         moved.location = "http://127.0.0.1:1/jq";
         t.site->put(std::string(jq_path), moved);
       },
       "Failed: Protocol \"http\" not supported"},
      {"a failing uv",
       [](ToolsInstall& t) {
         t.serve_jq();
         // The stub still makes the environment, so the failure comes from the second uv call,
         // "pip install".
         write_script(t.path_dir / "uv", uv_stub(2));
       },
       "Failed: " + (path_dir / "uv").string() + " exited with exit status: 2"},
  };
  int run = 0;
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    // A jq or Python left by an earlier case could count as installed, and its step would then be
    // skipped.
    fs::remove_all(tools_dir(data()));
    fs::remove(path_dir / "uv");
    each.prepare(*this);
    ASSERT_TRUE(call_raw("tools.install"));
    std::vector<std::string> lines;
    // The sink still holds the events of earlier cases, so the nth case waits for the nth "done".
    const auto done = finished(&lines, ++run);
    EXPECT_EQ(done.at("ok"), false);
    ASSERT_FALSE(lines.empty());
    // The failure is the last thing logged before the final event, after whatever lines the steps
    // produced.
    EXPECT_TRUE(lines.back().starts_with(each.last_line)) << lines.back();
    // A download that fails its checks writes nothing.
    EXPECT_EQ(fs::exists(downloaded_jq_path(data())), each.name == "a failing uv");
  }
}

} // namespace
} // namespace lanternix::core::test

namespace lanternix::core::test {
namespace {

// Archives made by Python's tarfile: entries named as given, "link:" entries as symbolic links.
std::filesystem::path make_archive(const std::filesystem::path& folder,
                                   const std::vector<std::string>& entries) {
  const auto file = folder / "a.tar.gz";
  // "link:uv>/etc/passwd" becomes a symbolic link named uv that points to /etc/passwd. An entry
  // without the prefix becomes a two-byte executable file. TarInfo keeps names such as "../uv"
  // unchanged, which the refusal cases depend on.
  std::string script =
      "import io,sys,tarfile\nt=tarfile.open(sys.argv[1],'w:gz')\nfor e in sys.argv[2:]:\n"
      "  i=tarfile.TarInfo(e.split('>')[0].replace('link:',''))\n"
      "  if e.startswith('link:'):\n    i.type=tarfile.SYMTYPE; i.linkname=e.split('>')[1]\n"
      "    t.addfile(i)\n  else:\n    i.size=2; i.mode=0o755; t.addfile(i, io.BytesIO(b'hi'))\n"
      "t.close()\n";
  lanternix::testing::ToolRun run;
  run.program = "python3";
  run.args = {"-c", script, file.string()};
  // With "-c", sys.argv[1] is the archive's path and the entries follow from sys.argv[2], so they
  // must come after it.
  run.args.insert(run.args.end(), entries.begin(), entries.end());
  auto ran = lanternix::testing::run_tool_ok(run);
  EXPECT_TRUE(ran.has_value()) << ran.error();
  return file;
}

TEST(ToolArchive, OnlyFilesAndFoldersInsideTheTargetAreUnpacked) {
  LANTERNIX_REQUIRE_PROGRAM(lanternix::testing::find_program("python3"),
                            "python3 is not installed");
  auto dir = lanternix::testing::TempDir::create("archive").value();
  struct Case {
    std::vector<std::string> entries;
    bool unpacked;
  };
  const std::vector<Case> cases = {
      {{"uv-x86_64-unknown-linux-gnu/uv", "uv-x86_64-unknown-linux-gnu/uvx"}, true},
      {{"./uv"}, true},
      {{"../uv"}, false},
      {{"a/../../uv"}, false},
      {{"/tmp/uv"}, false},
      {{"link:uv>/etc/passwd"}, false},
      {{"link:uv>inner"}, false},
  };
  int n = 0;
  for (const auto& each : cases) {
    const auto folder = dir.path() / std::to_string(++n);
    // Unpacking goes one level below the case's own folder, so an entry that climbs out would
    // still land inside the temporary folder.
    std::filesystem::create_directories(folder / "into");
    const auto archive = make_archive(folder, each.entries);
    EXPECT_EQ(unpack_tar_gz(archive, folder / "into"), each.unpacked) << each.entries.front();
    // This is where "../uv" and "a/../../uv" would end up if they were followed out of "into".
    EXPECT_FALSE(std::filesystem::exists(folder / "uv")) << each.entries.front();
  }
  // Folder "1" belongs to the first case, where uv lies in a subfolder next to uvx. Finding it
  // shows that the search descends and that names are compared whole.
  const auto found = find_file_in_tree(dir.path() / "1" / "into", "uv");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, dir.path() / "1" / "into" / "uv-x86_64-unknown-linux-gnu" / "uv");
  EXPECT_FALSE(find_file_in_tree(dir.path() / "1" / "into", "python").has_value());
}

} // namespace
} // namespace lanternix::core::test
