#include "tunnel/tests/key_fixtures.hpp"

#include "base/files.hpp"
#include "base/text.hpp"
#include "testing/harness/tools.hpp"

#include <memory>
#include <vector>

namespace lanternix::tunnel::testing {

namespace {

namespace harness = lanternix::testing;
namespace fs = std::filesystem;

std::expected<void, std::string> run(const std::string& program, std::vector<std::string> args,
                                     const fs::path& dir) {
  auto done = harness::run_tool_ok({.program = program, .args = std::move(args), .directory = dir});
  if (!done) {
    return std::unexpected(program + ": " + done.error());
  }
  return {};
}

std::expected<std::unique_ptr<KeyFixtures>, std::string> make_fixtures() {
  auto made = std::make_unique<KeyFixtures>();
  auto dir = harness::TempDir::create("lanternix-keys-");
  if (!dir) {
    return std::unexpected(dir.error());
  }
  made->dir = std::move(*dir);
  const fs::path& at = made->dir.path();
  const std::string pass = std::string("pass:") + fixture_passphrase;
  const std::vector<std::pair<std::string, std::vector<std::string>>> steps{
      {"ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "test", "-f", "ed25519"}},
      {"ssh-keygen", {"-q", "-t", "ed25519", "-N", fixture_passphrase, "-f", "ed25519_encrypted"}},
      {"ssh-keygen", {"-q", "-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "", "-f", "rsa_pkcs1"}},
      {"openssl",
       {"rsa", "-in", "rsa_pkcs1", "-aes128", "-traditional", "-passout", pass, "-out",
        "rsa_legacy"}},
      {"openssl",
       {"pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in", "rsa_pkcs1", "-passout", pass, "-out",
        "rsa_pkcs8_encrypted"}},
      {"openssl",
       {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", "ec_pkcs8"}},
      {"openssl", {"ec", "-in", "ec_pkcs8", "-out", "ec_sec1"}},
      {"openssl", {"ec", "-in", "ec_pkcs8", "-param_enc", "explicit", "-out", "ec_explicit_sec1"}},
      {"openssl",
       {"pkcs8", "-topk8", "-nocrypt", "-in", "ec_explicit_sec1", "-out", "ec_explicit_pkcs8"}},
      {"openssl",
       {"pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in", "ec_explicit_sec1", "-passout", pass,
        "-out", "ec_explicit_pkcs8_encrypted"}},
      {"openssl",
       {"ec", "-in", "ec_pkcs8", "-aes256", "-passout", pass, "-out", "ec_legacy_aes256"}},
      {"openssl", {"ec", "-in", "ec_pkcs8", "-des3", "-passout", pass, "-out", "ec_legacy_des3"}},
      {"openssl",
       {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:secp256k1", "-pkeyopt",
        "ec_param_enc:explicit", "-out", "ec_k256_explicit_pkcs8"}},
      {"cp", {"rsa_pkcs1", "rsa_openssh"}},
      {"ssh-keygen", {"-q", "-p", "-P", "", "-N", "", "-f", "rsa_openssh"}},
      {"cp", {"ec_sec1", "ec_openssh"}},
      {"ssh-keygen", {"-q", "-p", "-P", "", "-N", "", "-f", "ec_openssh"}},
      {"ssh-keygen", {"-y", "-f", "ec_pkcs8"}},
  };
  for (const auto& [program, args] : steps) {
    if (args[0] == "-y") {
      auto shown = harness::run_tool_ok({.program = program, .args = args, .directory = at});
      if (!shown) {
        return std::unexpected(shown.error());
      }
      made->public_lines["ec_pkcs8"] = std::string(base::trim(shown->out));
      continue;
    }
    if (auto done = run(program, args, at); !done) {
      return std::unexpected(done.error());
    }
  }
  for (const auto& entry : fs::directory_iterator(at)) {
    auto text = base::read_file(entry.path());
    if (!text) {
      return std::unexpected(text.error());
    }
    std::string name = entry.path().filename().string();
    if (name.ends_with(".pub")) {
      std::string line(base::trim(*text));
      made->public_lines[name.substr(0, name.size() - 4)] = line.substr(0, line.rfind(' '));
    } else {
      made->texts[name] = *text;
    }
  }
  return made;
}

} // namespace

std::expected<const KeyFixtures*, std::string> key_fixtures() {
  static auto made = make_fixtures();
  if (!made) {
    return std::unexpected(made.error());
  }
  return made->get();
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

} // namespace lanternix::tunnel::testing
