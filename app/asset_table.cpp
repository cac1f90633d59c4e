#include "app/asset_table.hpp"

#include <array>
#include <brotli/decode.h>
#include <utility>

namespace lanternix::app {

std::uint32_t asset_path_hash(std::string_view path, std::uint32_t seed) {
  std::uint32_t hash = 2166136261u ^ (seed * 0x9e3779b9u);
  for (char c : path) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  // FNV-1a alone leaves its low bits (the ones a small table's index uses) tied to the low bits
  // of the characters, whatever the seed: the lowest bit is the same for every seed. The final
  // mix spreads every bit of the hash into them, so that some seed always separates the paths.
  hash ^= hash >> 16;
  hash *= 0x7feb352du;
  hash ^= hash >> 15;
  hash *= 0x846ca68bu;
  hash ^= hash >> 16;
  return hash;
}

const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view path) {
  if (table.slots.empty()) {
    return nullptr;
  }
  const int index = table.slots[asset_path_hash(path, table.seed) % table.slots.size()];
  if (index < 0 || table.entries[static_cast<std::size_t>(index)].path != path) {
    return nullptr;
  }
  return &table.entries[static_cast<std::size_t>(index)];
}

std::optional<std::string> asset_bytes(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  std::size_t written = out.size();
  const auto result = BrotliDecoderDecompress(
      asset.stored.size(), reinterpret_cast<const std::uint8_t*>(asset.stored.data()), &written,
      reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || written != asset.size) {
    return std::nullopt;
  }
  return out;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> types{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".json", "application/json"},
      {".wasm", "application/wasm"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain"},
  }};
  const auto dot = path.rfind('.');
  if (dot != std::string_view::npos && path.find('/', dot) == std::string_view::npos) {
    const auto extension = path.substr(dot);
    for (const auto& [known, type] : types) {
      if (extension == known) {
        return type;
      }
    }
  }
  return "application/octet-stream";
}

} // namespace lanternix::app
