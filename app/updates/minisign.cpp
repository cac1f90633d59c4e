#include "app/updates/minisign.hpp"

#include "app/updates/release_feed.hpp"
#include "base/base64.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <sodium.h>
#include <vector>

namespace lanternix::app::updates {

namespace {

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The text itself when it reads as comment lines, else its Base64 decoding.
std::optional<std::string> unwrapped(std::string_view text, std::string_view first_line_start) {
  text = base::trim(text);
  if (text.starts_with(first_line_start)) {
    return std::string(text);
  }
  auto decoded = base::base64_decode(text);
  if (!decoded) {
    return std::nullopt;
  }
  return std::string(decoded->begin(), decoded->end());
}

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

} // namespace

std::expected<MinisignKey, std::string> read_minisign_key(std::string_view setting) {
  std::string_view key_line = base::trim(setting);
  std::string file;
  if (!key_line.starts_with("RW")) {
    auto text = unwrapped(setting, untrusted_prefix);
    if (!text) {
      return std::unexpected(std::string("the public key is not Base64"));
    }
    file = std::move(*text);
    const auto lines = lines_of(file);
    if (lines.size() < 2 || !lines[0].starts_with(untrusted_prefix)) {
      return std::unexpected(std::string("the public key is not a minisign key file"));
    }
    key_line = base::trim(lines[1]);
  }
  auto bytes = base::base64_decode(key_line);
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return std::unexpected(std::string("the public key is not an Ed25519 minisign key"));
  }
  MinisignKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

std::expected<MinisignSignature, std::string> read_minisign_signature(std::string_view text) {
  auto file = unwrapped(text, untrusted_prefix);
  if (!file) {
    return std::unexpected(std::string("the signature is not Base64"));
  }
  const auto lines = lines_of(*file);
  if (lines.size() < 4 || !lines[0].starts_with(untrusted_prefix) ||
      !lines[2].starts_with(trusted_prefix)) {
    return std::unexpected(std::string("the signature is not a minisign signature file"));
  }
  auto line = base::base64_decode(base::trim(lines[1]));
  if (!line || line->size() != 74 || (*line)[0] != 'E' ||
      ((*line)[1] != 'D' && (*line)[1] != 'd')) {
    return std::unexpected(std::string("the signature line cannot be decoded"));
  }
  auto global = base::base64_decode(base::trim(lines[3]));
  if (!global || global->size() != 64) {
    return std::unexpected(std::string("the global signature cannot be decoded"));
  }
  MinisignSignature signature;
  signature.prehashed = (*line)[1] == 'D';
  std::memcpy(signature.key_id.data(), line->data() + 2, 8);
  std::memcpy(signature.signature.data(), line->data() + 10, 64);
  signature.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  std::memcpy(signature.global_signature.data(), global->data(), 64);
  return signature;
}

std::expected<void, std::string> verify_minisign_file(const MinisignKey& key,
                                                      const MinisignSignature& signature,
                                                      const std::filesystem::path& file) {
  if (key.key_id != signature.key_id) {
    return std::unexpected(std::string("the signature was made by another key"));
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return std::unexpected(fmt::format("cannot read {}", file.string()));
  }
  int verified = -1;
  if (signature.prehashed) {
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<char> buffer(1 << 16);
    while (in) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      const auto got = in.gcount();
      if (got > 0) {
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                                  static_cast<unsigned long long>(got));
      }
    }
    if (in.bad()) {
      return std::unexpected(fmt::format("cannot read {}", file.string()));
    }
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&state, digest, sizeof digest);
    verified = crypto_sign_verify_detached(signature.signature.data(), digest, sizeof digest,
                                           key.key.data());
  } else {
    auto content = base::read_file(file);
    if (!content) {
      return std::unexpected(content.error());
    }
    verified = crypto_sign_verify_detached(signature.signature.data(),
                                           reinterpret_cast<const unsigned char*>(content->data()),
                                           content->size(), key.key.data());
  }
  if (verified != 0) {
    return std::unexpected(std::string("the signature does not match the file"));
  }
  std::string global(signature.signature.begin(), signature.signature.end());
  global += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0) {
    return std::unexpected(std::string("the trusted comment's signature does not match"));
  }
  return {};
}

std::optional<std::string> signed_version(std::string_view trusted_comment) {
  std::size_t start = 0;
  while (start < trusted_comment.size()) {
    const auto end = trusted_comment.find_first_of(" \t", start);
    const auto field =
        trusted_comment.substr(start, end == std::string_view::npos ? end : end - start);
    if (field.starts_with("version:") && field.size() > 8) {
      return std::string(field.substr(8));
    }
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::expected<void, UpdateFailure> verify_update(std::string_view key_setting,
                                                 std::string_view signature_text,
                                                 std::string_view announced_version,
                                                 const std::filesystem::path& file) {
  auto key = read_minisign_key(key_setting);
  if (!key) {
    return std::unexpected(failure(FailureKind::bad_signature, key.error()));
  }
  auto signature = read_minisign_signature(signature_text);
  if (!signature) {
    return std::unexpected(failure(FailureKind::bad_signature, signature.error()));
  }
  if (auto verified = verify_minisign_file(*key, *signature, file); !verified) {
    return std::unexpected(failure(FailureKind::bad_signature, verified.error()));
  }
  const auto stated = signed_version(signature->trusted_comment);
  if (!stated) {
    return std::unexpected(failure(FailureKind::unsigned_version,
                                   "the signature does not state the version it was signed for"));
  }
  const auto stated_version = parse_version(*stated);
  const auto announced = parse_version(announced_version);
  if (!stated_version || !announced || !(*stated_version == *announced)) {
    UpdateFailure refused =
        failure(FailureKind::signed_other,
                fmt::format("signed for {}, announced as {}", *stated, announced_version));
    refused.signed_version = *stated;
    refused.announced = std::string(announced_version);
    return std::unexpected(std::move(refused));
  }
  return {};
}

} // namespace lanternix::app::updates
