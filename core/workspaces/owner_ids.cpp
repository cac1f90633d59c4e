#include "core/workspaces/owner_ids.hpp"

#include "base/text.hpp"
#include "core/workspaces/text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <sodium.h>

namespace lanternix::core {

namespace {

using IdBytes = std::array<unsigned char, 16>;

constexpr std::size_t nonce_size = 5;
constexpr unsigned char committed_version = 8;

void hash_part(crypto_hash_sha256_state& state, std::string_view part) {
  // Each part is preceded by its length, so that no two lists of parts hash alike.
  std::array<unsigned char, 8> length{};
  for (std::size_t i = 0; i < length.size(); ++i) {
    length[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(part.size()) >> (8 * i));
  }
  crypto_hash_sha256_update(&state, length.data(), length.size());
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(part.data()),
                            part.size());
}

// The bytes the id is made of for the nonce in the first five of `nonce`, before its version
// and variant are stamped.
IdBytes committed_bytes(std::string_view workspace_id, std::string_view member_id,
                        const IdBytes& nonce) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  hash_part(state, "lanternix-object-owner");
  hash_part(state, workspace_id);
  hash_part(state, member_id);
  hash_part(state, std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce_size));
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&state, digest.data());
  IdBytes bytes = nonce;
  std::copy_n(digest.begin(), bytes.size() - nonce_size, bytes.begin() + nonce_size);
  return bytes;
}

// The bytes of a hyphenated UUID text; none for any other text.
std::optional<IdBytes> uuid_bytes(std::string_view text) {
  if (text.size() != 36) {
    return std::nullopt;
  }
  IdBytes bytes{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') {
        return std::nullopt;
      }
      continue;
    }
    const int digit = base::hex_digit_value(text[i]);
    if (digit < 0) {
      return std::nullopt;
    }
    bytes[at / 2] = static_cast<unsigned char>(bytes[at / 2] | (digit << (at % 2 == 0 ? 4 : 0)));
    ++at;
  }
  return bytes;
}

bool of_committed_version(const IdBytes& bytes) { return bytes[6] >> 4 == committed_version; }

} // namespace

std::string owner_bound_id(std::string_view workspace_id, std::string_view member_id) {
  IdBytes nonce{};
  randombytes_buf(nonce.data(), nonce_size);
  return uuid_text(committed_bytes(workspace_id, member_id, nonce), committed_version);
}

bool id_commits_to_owner(std::string_view id) {
  auto bytes = uuid_bytes(id);
  return bytes && of_committed_version(*bytes);
}

bool id_bound_to(std::string_view id, std::string_view workspace_id, std::string_view member_id) {
  auto bytes = uuid_bytes(id);
  // Only the text made here counts: the same bytes in capitals are another id.
  return bytes && of_committed_version(*bytes) &&
         uuid_text(committed_bytes(workspace_id, member_id, *bytes), committed_version) == id;
}

std::string new_object_id(const Workspace& workspace) {
  if (workspace.team && !workspace.me.member_id.empty()) {
    return owner_bound_id(workspace.id, workspace.me.member_id);
  }
  return new_id();
}

} // namespace lanternix::core
