#include "testing/peers/speech_sets.hpp"

#include "speech-kit/digest.hpp"

#include <fmt/format.h>
#include <fstream>
#include <random>
#include <zlib.h>

namespace lanternix::testing {

using speech::Part;
using speech::SetFile;
using speech::sha256_hex;

namespace fs = std::filesystem;

std::string gzip(std::string_view bytes) {
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

TestSet make_test_set(const std::string& set, const std::vector<TestFile>& files,
                      std::size_t part_size) {
  TestSet made;
  made.manifest.set = set;
  made.manifest.created = "2026-12-01T00:00:00Z";
  for (std::size_t position = 0; position < files.size(); ++position) {
    const auto& file = files[position];
    std::mt19937 random(static_cast<unsigned>(std::hash<std::string>{}(file.path)));
    std::string bytes(file.size, '\0');
    for (auto& byte : bytes) {
      byte = static_cast<char>(random() % 16); // compressible, like model weights are somewhat
    }
    SetFile entry{file.path, file.size, sha256_hex(bytes), {}};
    for (std::size_t offset = 0, i = 0; offset < file.size; offset += part_size, ++i) {
      const std::string slice = bytes.substr(offset, part_size);
      const std::string packed = gzip(slice);
      Part part{fmt::format("{:02}-{:02}.gz", position, i),
                offset,
                slice.size(),
                sha256_hex(slice),
                packed.size(),
                sha256_hex(packed),
                std::nullopt};
      made.parts[fmt::format("/speech/{}/{}", set, part.name)] = packed;
      made.manifest.packed += packed.size();
      entry.parts.push_back(std::move(part));
    }
    made.manifest.size += file.size;
    made.manifest.files.push_back(std::move(entry));
    made.contents[file.path] = std::move(bytes);
  }
  return made;
}

void serve(SpeechSite& site, const TestSet& set) {
  for (const auto& [path, bytes] : set.parts) {
    site.put(path, {bytes});
  }
}

void lay_out(const TestSet& set, const fs::path& folder) {
  for (const auto& [path, bytes] : set.contents) {
    fs::create_directories((folder / path).parent_path());
    std::ofstream(folder / path, std::ios::binary) << bytes;
  }
}

} // namespace lanternix::testing
