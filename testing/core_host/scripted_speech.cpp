/*
 * Puts a recogniser with a fixed answer behind the core's speech service, while the voice detector
 * and the model store stay real. install_scripted_speech reads the settings, opens the library,
 * lets install_detector_set lay out and check the model set, and gives the core a service whose
 * loader builds the engine from that set. A failing step returns its error text at once, so the
 * core's service is replaced only after all of them have succeeded.
 */
#include "testing/core_host/scripted_speech.hpp"

#include "core/core.hpp"
#include "core/speech/speech_service.hpp"
#include "speech-kit/engine.hpp"
#include "speech-kit/locations.hpp"
#include "speech-kit/store.hpp"

#include <fmt/format.h>
#include <system_error>

namespace lanternix::testing {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view set_name = "scripted-recogniser";

// Ignores the audio, so every stretch the detector cuts out yields the same text.
class HeardText final : public speech::Decoder {
public:
  explicit HeardText(std::string text) : text_(std::move(text)) {}
  std::string decode(std::span<const float>, std::string_view) override { return text_; }

private:
  const std::string text_;
};

std::expected<std::string, std::string> required(const char* name) {
  auto value = speech::env_override(name);
  if (!value) {
    return std::unexpected(fmt::format("{} is not set", name));
  }
  return *value;
}

// The detector's model copied in as the set's one file, checked as an installed set is.
std::expected<speech::Manifest, std::string> install_detector_set(const fs::path& speech_dir,
                                                                  const fs::path& model) {
  const fs::path folder = speech_dir / set_name;
  std::error_code error;
  fs::create_directories(folder, error);
  if (!error) {
    fs::copy_file(model, folder / speech::vad_file, fs::copy_options::overwrite_existing, error);
  }
  if (error) {
    return std::unexpected(fmt::format("cannot copy {} into {}: {}", model.string(),
                                       folder.string(), error.message()));
  }
  // Digest and size are taken from the copy in the set folder, not from the source, so the
  // manifest describes the file that the check will read.
  auto digest = speech::file_sha256(folder / speech::vad_file);
  if (!digest) {
    return std::unexpected(digest.error());
  }
  const std::uint64_t size = fs::file_size(folder / speech::vad_file, error);
  if (error) {
    return std::unexpected(error.message());
  }
  speech::Manifest manifest;
  manifest.set = set_name;
  manifest.size = size;
  manifest.packed = size;
  manifest.files.push_back({std::string(speech::vad_file), size, *digest, {}});
  speech::ModelStore store(speech_dir, manifest, "", {}, {}, speech::free_space_at);
  auto installed = speech::check_existing_set(store);
  // A check that fails and a check that answers no end in the same error.
  if (!installed || !*installed) {
    return std::unexpected("the detector's model set does not pass its check");
  }
  return manifest;
}

} // namespace

std::expected<void, std::string> install_scripted_speech(core::Core& core) {
  const auto heard = speech::env_override("LANTERNIX_SPEECH_HEARS");
  // Not asking for the script is a success: the core keeps the service it has.
  if (!heard) {
    return {};
  }
  auto library_folder = required("LANTERNIX_SPEECH_LIBRARY");
  auto detector = required("LANTERNIX_SPEECH_VAD");
  if (!library_folder || !detector) {
    // With both settings missing, the library's error is the one reported.
    return std::unexpected(library_folder ? detector.error() : library_folder.error());
  }
  auto library = speech::open_sherpa(*library_folder);
  if (!library) {
    return std::unexpected(library.error());
  }
  auto setup = core::speech_setup_from_environment();
  auto manifest = install_detector_set(setup.speech_dir, *detector);
  if (!manifest) {
    return std::unexpected(manifest.error());
  }
  setup.current = std::move(*manifest);
  setup.previous = std::nullopt;
  // The service keeps this loader after the function has returned, so text, library and limit are
  // captured by value. The limit is read here, before setup is moved away below, and goes to both
  // the detector and the engine so that the two agree.
  setup.loader = [text = *heard, sherpa = *library,
                  limit = setup.limits.longest_seconds](const fs::path& set_folder)
      -> std::expected<std::shared_ptr<speech::SpeechEngine>, std::string> {
    auto opened = speech::open_detector(*sherpa, set_folder, limit);
    if (!opened) {
      return std::unexpected(speech::engine_error_text(opened.error()));
    }
    auto engine = std::make_shared<speech::SpeechEngine>();
    engine->primary = std::make_unique<HeardText>(text);
    engine->limit_seconds = limit;
    engine->vad = std::move(*opened);
    return engine;
  };
  core.speech.set(core::make_core_speech_service(core, std::move(setup)));
  return {};
}

} // namespace lanternix::testing
