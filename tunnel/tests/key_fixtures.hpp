// Private keys for the tests, made once per test binary with ssh-keygen and openssl in a
// temporary folder, in every form the key loader reads: OpenSSH (plain and with a passphrase),
// PEM PKCS#1, SEC1 and PKCS#8, explicit EC parameters, legacy and PKCS#8 encryption.
#pragma once

#include "testing/harness/temp_dir.hpp"

#include <expected>
#include <filesystem>
#include <map>
#include <string>

namespace lanternix::tunnel::testing {

inline constexpr const char* fixture_passphrase = "correct horse";

struct KeyFixtures {
  lanternix::testing::TempDir dir;
  std::map<std::string, std::string> texts;        // by fixture name
  std::map<std::string, std::string> public_lines; // "type base64", by fixture name

  const std::string& text(const std::string& name) const { return texts.at(name); }
};

// Made on first use; an error names the tool that failed.
std::expected<const KeyFixtures*, std::string> key_fixtures();

// The whole text with every occurrence of `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to);

} // namespace lanternix::tunnel::testing
