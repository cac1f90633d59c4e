// lanternix-speech-set: makes a model set for release from its plan.
//
//   lanternix-speech-set PLAN --out MANIFEST [--files FOLDER] [--site FOLDER]
//                        [--older MANIFEST]... [--part-size BYTES]
//
// With --files the model files are measured and packed; --site receives the new parts as the
// download site keeps them (SITE/SET/NAME). Without --files the plan's sizes make an outline
// with empty digests. --older names sets already on the site, newest first: a file they hold
// unchanged keeps their parts.
#include "base/files.hpp"
#include "speech-kit/release/model_set.hpp"

#include <charconv>
#include <cstdio>
#include <fmt/format.h>
#include <string_view>

namespace {

namespace release = lanternix::speech::release;
namespace fs = std::filesystem;

constexpr std::string_view usage =
    "usage: lanternix-speech-set PLAN --out MANIFEST [--files FOLDER] [--site FOLDER] "
    "[--older MANIFEST]... [--part-size BYTES]\n";

int fail(const std::string& text) {
  std::fputs(fmt::format("lanternix-speech-set: {}\n", text).c_str(), stderr);
  return 1;
}

} // namespace

int main(int argc, char** argv) {
  std::optional<fs::path> plan_path;
  std::optional<fs::path> out;
  release::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool valued = arg == "--out" || arg == "--files" || arg == "--site" || arg == "--older" ||
                        arg == "--part-size";
    if (valued && i + 1 >= argc) {
      return fail(fmt::format("{} needs a value", arg));
    }
    if (arg == "--out") {
      out = argv[++i];
    } else if (arg == "--files") {
      options.files = argv[++i];
    } else if (arg == "--site") {
      options.site = argv[++i];
    } else if (arg == "--older") {
      const fs::path path = argv[++i];
      auto text = lanternix::base::read_file(path);
      auto older = text ? lanternix::speech::read_manifest(*text)
                        : std::expected<lanternix::speech::Manifest, std::string>(
                              std::unexpected(text.error()));
      if (!older) {
        return fail(fmt::format("{}: {}", path.string(), older.error()));
      }
      options.older.push_back(std::move(*older));
    } else if (arg == "--part-size") {
      const std::string_view value = argv[++i];
      const auto parsed =
          std::from_chars(value.data(), value.data() + value.size(), options.part_size);
      if (parsed.ec != std::errc() || parsed.ptr != value.data() + value.size()) {
        return fail(fmt::format("\"{}\" is not a byte count", value));
      }
    } else if (!arg.starts_with("--") && !plan_path) {
      plan_path = arg;
    } else {
      std::fputs(usage.data(), stderr);
      return 2;
    }
  }
  if (!plan_path || !out) {
    std::fputs(usage.data(), stderr);
    return 2;
  }
  if (options.site && !options.files) {
    return fail("--site needs --files: an outline has no parts to write");
  }
  auto text = lanternix::base::read_file(*plan_path);
  if (!text) {
    return fail(fmt::format("{}: {}", plan_path->string(), text.error()));
  }
  auto plan = release::read_plan(*text);
  if (!plan) {
    return fail(fmt::format("{}: {}", plan_path->string(), plan.error()));
  }
  auto manifest = release::make_model_set(*plan, options);
  if (!manifest) {
    return fail(manifest.error());
  }
  if (auto written = lanternix::base::write_file_atomic(
          *out, lanternix::speech::manifest_text(*manifest), 0644);
      !written) {
    return fail(fmt::format("{}: {}", out->string(), written.error()));
  }
  return 0;
}
