#include "speech-kit/builtin_sets.hpp"

#include "speech-kit/engine.hpp"

#include <fmt/format.h>

namespace lanternix::speech {

namespace {

constexpr std::uint64_t part_size = 268435456; // 256 MiB unpacked
constexpr std::string_view previous_set = "zh-en-2026-11";

struct FileRow {
  std::string path;
  std::uint64_t size;
  std::uint64_t packed;
};

std::vector<FileRow> rows() {
  const std::string fire_red(fire_red_dir);
  const std::string parakeet(parakeet_dir);
  const std::string streaming(streaming_dir);
  return {
      {fire_red + "/encoder.int8.onnx", 817286833, 559395010},
      {fire_red + "/decoder.int8.onnx", 417291928, 280879249},
      {fire_red + "/tokens.txt", 79172, 34704},
      {parakeet + "/encoder.int8.onnx", 652184296, 470295688},
      {parakeet + "/decoder.int8.onnx", 7257753, 5154638},
      {parakeet + "/joiner.int8.onnx", 1739080, 1144534},
      {parakeet + "/tokens.txt", 9384, 4854},
      {std::string(vad_file), 643854, 510115},
      {streaming + "/encoder.int8.onnx", 155278641, 117007354},
      {streaming + "/decoder.onnx", 11309084, 10493470},
      {streaming + "/joiner.int8.onnx", 2581422, 2055197},
      {streaming + "/tokens.txt", 58806, 25157},
  };
}

// The file cut into 256 MiB parts; the packed bytes are shared out by unpacked size, since only
// the file's total is fixed here (a release writes each part's real figures).
SetFile file_of(const FileRow& row, std::size_t position, std::optional<std::string> kept_under) {
  SetFile file{row.path, row.size, {}, {}};
  const std::uint64_t count = (row.size + part_size - 1) / part_size;
  std::uint64_t packed_left = row.packed;
  for (std::uint64_t i = 0; i < count; ++i) {
    Part part;
    part.name = fmt::format("{:02}-{:02}.gz", position, i);
    part.offset = i * part_size;
    part.size = std::min(part_size, row.size - part.offset);
    part.packed = i + 1 == count ? packed_left : row.packed * part.size / row.size;
    packed_left -= part.packed;
    part.set = kept_under;
    file.parts.push_back(std::move(part));
  }
  return file;
}

std::vector<ModelLicense> licenses() {
  return {
      {std::string(fire_red_dir), "FireRedASR2-AED (int8 export by sherpa-onnx)", "Apache-2.0",
       "https://github.com/k2-fsa/sherpa-onnx/releases/tag/asr-models"},
      {std::string(parakeet_dir), "NVIDIA Parakeet TDT 0.6B v2 (int8 export by sherpa-onnx)",
       "CC-BY-4.0", "https://huggingface.co/nvidia/parakeet-tdt-0.6b-v2"},
      {std::string(vad_file), "Silero VAD", "MIT", "https://github.com/snakers4/silero-vad"},
      {std::string(streaming_dir),
       "X-ASR zh-en 160 ms streaming zipformer transducer with punctuation (int8 export by "
       "sherpa-onnx)",
       "Apache-2.0", "https://github.com/k2-fsa/sherpa-onnx/releases/tag/asr-models"},
  };
}

Manifest assembled(std::string set, std::string created, std::size_t files, std::size_t licensed,
                   bool shares_with_previous) {
  Manifest manifest{std::move(set), std::move(created), 0, 0, {}, {}};
  const auto all = rows();
  for (std::size_t i = 0; i < files; ++i) {
    std::optional<std::string> kept_under;
    if (shares_with_previous && i < 8) {
      kept_under = std::string(previous_set);
    }
    manifest.files.push_back(file_of(all[i], i, kept_under));
    manifest.size += all[i].size;
    manifest.packed += all[i].packed;
  }
  auto all_licenses = licenses();
  manifest.licenses.assign(all_licenses.begin(),
                           all_licenses.begin() + static_cast<std::ptrdiff_t>(licensed));
  return manifest;
}

} // namespace

Manifest current_builtin_manifest() {
  return assembled("zh-en-2026-12", "2026-11-27T23:42:20Z", 12, 4, true);
}

Manifest previous_builtin_manifest() {
  return assembled(std::string(previous_set), "2026-11-27T01:13:09Z", 8, 3, false);
}

} // namespace lanternix::speech
