// Pasted private keys: repairing the text, every format and encryption the loader reads, and the
// exact text of each refusal.
#include "tunnel/key_text.hpp"
#include "tunnel/private_key.hpp"
#include "tunnel/tests/key_fixtures.hpp"
#include "tunnel/tests/putty_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>

namespace lanternix::tunnel {
namespace {

using testing::fixture_passphrase;
using testing::replaced;
using ::testing::StartsWith;

const testing::KeyFixtures& fixtures() {
  static auto made = testing::key_fixtures();
  if (!made) {
    ADD_FAILURE() << made.error();
    std::abort();
  }
  return **made;
}

std::string repaired(std::string_view text) {
  SecretText out = normalize_key_text(text);
  return std::string(out.data(), out.size());
}

// The key type of a loaded key, or the refusal text.
std::string outcome(const std::string& text, std::optional<std::string> passphrase = {}) {
  auto key = load_private_key(text, passphrase);
  if (!key) {
    EXPECT_EQ(key.error().kind, TunnelError::Kind::auth);
    return key.error().detail;
  }
  return ssh_key_type_to_char(ssh_key_type(key->get()));
}

// The PEM text joined into one line, the way a web form leaves it.
std::string one_line(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c == '\n' ? ' ' : c;
  }
  return out;
}

TEST(NormalizeKeyText, RepairsPastedLayouts) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"  -----BEGIN X-----\r\n  QUJD\r\n\r\nREVG  \r\n-----END X-----\r\n",
       "-----BEGIN X-----\nQUJD\n\nREVG\n-----END X-----\n"},
      {"-----BEGIN X-----\rQUJD\r-----END X-----", "-----BEGIN X-----\nQUJD\n-----END X-----\n"},
      {"-----BEGIN OPENSSH PRIVATE KEY----- b3Bl bnNz aC1r -----END OPENSSH PRIVATE KEY-----",
       "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl\nbnNz\naC1r\n-----END OPENSSH PRIVATE "
       "KEY-----\n"},
      {"-----BEGIN RSA PRIVATE KEY----- Proc-Type: 4,ENCRYPTED DEK-Info: AES-128-CBC,00FF "
       "QUJD -----END RSA PRIVATE KEY-----",
       "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00FF\n\n"
       "QUJD\n-----END RSA PRIVATE KEY-----\n"},
      {"PuTTY-User-Key-File-3: ssh-ed25519  \r\n Encryption: none \r\nComment: x\t",
       "PuTTY-User-Key-File-3: ssh-ed25519\n Encryption: none\nComment: x\n"},
      {"-----BEGIN X----- no end marker", "-----BEGIN X----- no end marker\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repaired(c.input), c.expected) << c.input;
  }
}

TEST(LoadPrivateKey, ReadsEveryFormatAndEncryption) {
  const auto& keys = fixtures();
  const std::string pass = fixture_passphrase;
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> passphrase;
    std::string expected;
  };
  const std::string ec_aes = keys.text("ec_legacy_aes256");
  const std::vector<Case> cases{
      {"OpenSSH", keys.text("ed25519"), {}, "ssh-ed25519"},
      {"OpenSSH with an unused passphrase", keys.text("ed25519"), "unused", "ssh-ed25519"},
      {"OpenSSH one line", one_line(keys.text("ed25519")), {}, "ssh-ed25519"},
      {"OpenSSH with Windows line ends",
       replaced(keys.text("ed25519"), "\n", "\r\n"),
       {},
       "ssh-ed25519"},
      {"OpenSSH indented", replaced(keys.text("ed25519"), "\n", "\n    "), {}, "ssh-ed25519"},
      {"OpenSSH encrypted", keys.text("ed25519_encrypted"), pass, "ssh-ed25519"},
      {"PEM PKCS#1", keys.text("rsa_pkcs1"), {}, "ssh-rsa"},
      {"legacy encrypted RSA, one line", one_line(keys.text("rsa_legacy")), pass, "ssh-rsa"},
      {"encrypted PKCS#8 RSA", keys.text("rsa_pkcs8_encrypted"), pass, "ssh-rsa"},
      {"PKCS#8 EC", keys.text("ec_pkcs8"), {}, "ecdsa-sha2-nistp256"},
      {"SEC1 EC", keys.text("ec_sec1"), {}, "ecdsa-sha2-nistp256"},
      {"PKCS#8 EC with explicit parameters",
       keys.text("ec_explicit_pkcs8"),
       {},
       "ecdsa-sha2-nistp256"},
      {"encrypted PKCS#8 EC with explicit parameters", keys.text("ec_explicit_pkcs8_encrypted"),
       pass, "ecdsa-sha2-nistp256"},
      {"legacy encrypted EC, cipher in lower case", replaced(ec_aes, "AES-256-CBC", "aes-256-cbc"),
       pass, "ecdsa-sha2-nistp256"},
      {"legacy encrypted EC, one line", one_line(ec_aes), pass, "ecdsa-sha2-nistp256"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.text, c.passphrase), c.expected) << c.name;
  }
}

TEST(LoadPrivateKey, RefusalsSayWhatToDo) {
  const auto& keys = fixtures();
  const std::string encrypted = "the private key is encrypted: enter its passphrase";
  const std::string wrong = "cannot decrypt the private key: wrong passphrase?";
  const std::string unsupported =
      "unsupported private key type (convert it with `ssh-keygen -p -f <file>`)";
  const std::string ec_aes = keys.text("ec_legacy_aes256");
  std::string dek_info = ec_aes.substr(ec_aes.find("DEK-Info"));
  dek_info = dek_info.substr(0, dek_info.find('\n'));
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> passphrase;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"arbitrary text",
       "hello there",
       {},
       "the private key is not in a PEM / OpenSSH / PuTTY format"},
      {"PEM DSA",
       "-----BEGIN DSA PRIVATE KEY-----\nQUJD\n-----END DSA PRIVATE KEY-----",
       {},
       unsupported},
      {"SSH2 export",
       "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\nQUJD\n---- END SSH2 ENCRYPTED PRIVATE KEY ----",
       {},
       unsupported},
      {"OpenSSH encrypted, no passphrase", keys.text("ed25519_encrypted"), {}, encrypted},
      {"OpenSSH encrypted, empty passphrase", keys.text("ed25519_encrypted"), "", encrypted},
      {"OpenSSH encrypted, wrong passphrase", keys.text("ed25519_encrypted"), "nope", wrong},
      {"legacy RSA, no passphrase", keys.text("rsa_legacy"), {}, encrypted},
      {"legacy RSA, wrong passphrase", keys.text("rsa_legacy"), "nope", wrong},
      {"encrypted PKCS#8, no passphrase", keys.text("rsa_pkcs8_encrypted"), {}, encrypted},
      {"legacy EC, no passphrase", ec_aes, {}, encrypted},
      {"legacy EC, wrong passphrase", ec_aes, "nope", wrong},
      {"legacy EC with DES-EDE3-CBC", keys.text("ec_legacy_des3"), fixture_passphrase,
       "unsupported private key encryption DES-EDE3-CBC (re-encrypt it with `ssh-keygen -p -f "
       "<file>`)"},
      {"legacy EC without DEK-Info", replaced(ec_aes, dek_info + "\n", ""), fixture_passphrase,
       "cannot read the private key: missing DEK-Info"},
      {"legacy EC with a bad IV", replaced(ec_aes, dek_info, "DEK-Info: AES-256-CBC,XYZ"),
       fixture_passphrase, "cannot read the private key: bad DEK-Info"},
      {"legacy EC with a short IV", replaced(ec_aes, dek_info, "DEK-Info: AES-256-CBC,00FF"),
       fixture_passphrase, wrong},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.text, c.passphrase), c.expected) << c.name;
  }
  EXPECT_THAT(outcome(keys.text("ec_k256_explicit_pkcs8")),
              StartsWith("cannot read the private key: "))
      << "a curve the repair does not know is left to the decoder";
  EXPECT_THAT(
      outcome("-----BEGIN OPENSSH PRIVATE KEY-----\nQUJD\n-----END OPENSSH PRIVATE KEY-----"),
      StartsWith("cannot read the private key: "));
}

TEST(LoadPrivateKey, ReadsPuttyFilesOfBothVersions) {
  const auto& keys = fixtures();
  const std::string pass = fixture_passphrase;
  for (int version : {2, 3}) {
    for (const auto& [name, type] :
         std::vector<std::pair<std::string, std::string>>{{"ed25519", "ssh-ed25519"},
                                                          {"rsa_openssh", "ssh-rsa"},
                                                          {"ec_openssh", "ecdsa-sha2-nistp256"}}) {
      SCOPED_TRACE(name + " version " + std::to_string(version));
      const std::string& openssh = keys.text(name);
      std::string plain = testing::build_ppk(openssh, {.version = version});
      ASSERT_FALSE(plain.empty());
      EXPECT_EQ(outcome(plain), type);
      EXPECT_EQ(outcome(replaced(plain, "\n", "  \r\n")), type) << "trailing spaces";
      std::string locked = testing::build_ppk(openssh, {.version = version, .passphrase = pass});
      EXPECT_EQ(outcome(locked, pass), type);
      EXPECT_EQ(outcome(locked), "the private key is encrypted: enter its passphrase");
      EXPECT_EQ(outcome(locked, "nope"), "cannot decrypt the private key: wrong passphrase?");
      EXPECT_THAT(outcome(replaced(plain, "Comment: lanternix-test", "Comment: altered")),
                  StartsWith("cannot read the private key: "));
    }
  }
}

} // namespace
} // namespace lanternix::tunnel
