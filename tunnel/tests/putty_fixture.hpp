// PuTTY key files built by the tests from the published PPK format, starting from an unencrypted
// OpenSSH key made by ssh-keygen, so the reader is checked against files it did not write.
#pragma once

#include <optional>
#include <string>

namespace lanternix::tunnel::testing {

struct PpkRecipe {
  int version = 3;                       // 2 or 3
  std::optional<std::string> passphrase; // encrypted with aes256-cbc when given
  std::string comment = "lanternix-test";
};

// The PPK text of the key in `openssh_text` ("-----BEGIN OPENSSH PRIVATE KEY-----", no
// passphrase); empty when that text cannot be read.
std::string build_ppk(const std::string& openssh_text, const PpkRecipe& recipe);

} // namespace lanternix::tunnel::testing
