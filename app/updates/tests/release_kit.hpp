// Test kit for the updater: minisign key pairs and signatures made with the real minisign
// program, release archives made with tar, and a download site with its own throwaway
// authority whose certificate file the updater is told to trust.
#pragma once

#include "testing/harness/temp_dir.hpp"
#include "testing/peers/release_site.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::app::updates::testing {

struct SigningKey {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
  std::string setting; // the public-key file as Base64, as the updater's setting holds it
};

// Runs the program (looked for on the PATH unless named by path) to its end within `limit`;
// answers its standard output, a test failure when it fails.
std::string run(const std::string& program, std::vector<std::string> args,
                const std::optional<std::filesystem::path>& directory = std::nullopt,
                std::chrono::seconds limit = std::chrono::seconds(60));

// A new key pair in `dir` (files "{name}.pub" and "{name}.key").
SigningKey make_signing_key(const std::filesystem::path& dir, const std::string& name);

// The signature file of `file` with this trusted comment; prehashed unless `legacy`.
std::string sign_file(const SigningKey& key, const std::filesystem::path& file,
                      const std::string& trusted_comment, bool legacy = false);

// Base64 of the text, as the feed carries signatures.
std::string base64(const std::string& text);

// A gzip'd tar archive of these files (relative path → content, executables mode 0755) made
// in `dir`; answers its path.
std::filesystem::path make_archive(const std::filesystem::path& dir, const std::string& name,
                                   const std::map<std::string, std::string>& files);

// Every regular file under `folder` with its content, by relative path.
std::map<std::string, std::string> folder_files(const std::filesystem::path& folder);

std::string file_text(const std::filesystem::path& path);

// A download site with a fresh authority; `ca_file` holds the authority's certificate.
struct Site {
  std::unique_ptr<lanternix::testing::ReleaseSite> server;
  std::filesystem::path ca_file;
};
Site start_site(const std::filesystem::path& dir);

// A feed announcing `version` for this system with this package address and signature.
std::string feed_json(const std::string& version, const std::string& url,
                      const std::string& signature);

// The next minor release after `current`.
std::string next_version(std::string_view current);

} // namespace lanternix::app::updates::testing
