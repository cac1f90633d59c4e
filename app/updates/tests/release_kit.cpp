#include "app/updates/tests/release_kit.hpp"

#include "app/updates/release_feed.hpp"
#include "base/base64.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "testing/harness/test_ca.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace lanternix::app::updates::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string run(const std::string& program, std::vector<std::string> args,
                const std::optional<fs::path>& directory, std::chrono::seconds limit) {
  base::Command command{program, std::move(args), base::inherited_environment()};
  command.directory = directory;
  command.err = base::Stdio::pipe;
  auto ran = base::run_capture(command, std::chrono::steady_clock::now() + limit);
  EXPECT_TRUE(ran) << program << ": " << (ran ? "" : ran.error().message);
  if (!ran) {
    return "";
  }
  EXPECT_TRUE(ran->status.success()) << program << ": " << ran->err;
  return ran->out;
}

std::string file_text(const fs::path& path) {
  auto text = base::read_file(path);
  EXPECT_TRUE(text) << path;
  return text.value_or("");
}

SigningKey make_signing_key(const fs::path& dir, const std::string& name) {
  SigningKey key{dir / (name + ".pub"), dir / (name + ".key"), {}};
  run("minisign",
      {"-G", "-f", "-W", "-p", key.public_file.string(), "-s", key.secret_file.string()});
  key.setting = base64(file_text(key.public_file));
  return key;
}

std::string sign_file(const SigningKey& key, const fs::path& file,
                      const std::string& trusted_comment, bool legacy) {
  const fs::path signature = file.string() + ".minisig";
  std::error_code ignored;
  fs::remove(signature, ignored);
  std::vector<std::string> args{"-S",           "-s", key.secret_file.string(), "-m",
                                file.string(),  "-x", signature.string(),       "-t",
                                trusted_comment};
  if (legacy) {
    args.push_back("-l");
  }
  run("minisign", args);
  return file_text(signature);
}

std::string base64(const std::string& text) {
  return base::base64_encode(text);
}

fs::path make_archive(const fs::path& dir, const std::string& name,
                      const std::map<std::string, std::string>& files) {
  const fs::path content = dir / (name + ".content");
  fs::create_directories(content);
  std::vector<std::string> args{"-czf", (dir / name).string(), "-C", content.string()};
  for (const auto& [path, text] : files) {
    fs::create_directories((content / path).parent_path());
    EXPECT_TRUE(base::write_file_atomic(content / path, text, 0644));
    if (text.starts_with("#!")) {
      fs::permissions(content / path, fs::perms(0755));
    }
    args.push_back(path);
  }
  run("tar", args);
  return dir / name;
}

std::map<std::string, std::string> folder_files(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), folder).string()] = file_text(entry.path());
    }
  }
  return files;
}

Site start_site(const fs::path& dir) {
  auto ca = lanternix::testing::TestCa::create("Lanternix Release Test CA");
  EXPECT_TRUE(ca) << ca.error();
  auto identity = ca->issue_server_cert("127.0.0.1");
  EXPECT_TRUE(identity) << identity.error();
  Site site;
  site.ca_file = dir / "release-ca.pem";
  EXPECT_TRUE(base::write_file_atomic(site.ca_file, ca->cert_pem(), 0644));
  site.server =
      std::make_unique<lanternix::testing::ReleaseSite>(identity->cert_pem, identity->key_pem);
  return site;
}

std::string feed_json(const std::string& version, const std::string& url,
                      const std::string& signature) {
  boost::json::object platform{{"url", url}, {"signature", signature}};
  boost::json::object platforms;
  platforms[feed_platform()] = platform;
  boost::json::object feed{{"version", version},
                           {"notes", "Faster result grids."},
                           {"pub_date", "2026-12-01T09:30:00Z"},
                           {"platforms", platforms}};
  return boost::json::serialize(feed);
}

std::string next_version(std::string_view current) {
  auto running = parse_version(current);
  EXPECT_TRUE(running);
  return fmt::format("{}.{}.0", running->major, running->minor + 1);
}

} // namespace lanternix::app::updates::testing
