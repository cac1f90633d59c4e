/*
 * Loads the speech models of a set folder and wraps the C library's handles in classes that free
 * them. load_engine is the main path: it picks a thread count, builds the two whole-utterance
 * recognisers, tries out the voice detector, reads the hotword vocabulary and adds the streaming
 * recogniser when its files are there. attach_streaming can add that last one to an engine already
 * in use, through the library pointer load_engine left in the engine's vad settings. Inside,
 * failures travel as SpeechEngineError values, which load_engine turns into text.
 */
#include "speech-kit/engine.hpp"

#include "base/files.hpp"
#include "speech-kit/text.hpp"
#include "speech-kit/vad.hpp"

#include <array>
#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <set>
#include <thread>
#include <utility>

namespace lanternix::speech {

namespace fs = std::filesystem;

std::string engine_error_text(const SpeechEngineError& error) {
  switch (error.kind) {
  case SpeechEngineError::Kind::Load:
    return fmt::format("the speech models could not be loaded: {}", error.text);
  case SpeechEngineError::Kind::TooLong:
    // The division drops the remainder: a limit of 600 seconds reads as 10 minutes, one of 90 as
    // 1.
    return fmt::format("keep a recording under {} minutes", error.seconds / 60);
  case SpeechEngineError::Kind::Busy:
    return "the computer is busy writing other recordings down";
  }
  return {};
}

// Allows one holder and two waiters; a further caller gets an empty lock at once, so the result
// must be tested with owns_lock. fetch_add returns the count before the addition: 0 and 1 may
// wait, while 2 is refused and takes its own addition back. A waiter leaves the count once it
// holds the lock.
std::unique_lock<std::mutex> WriterLock::try_acquire() {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (lock.owns_lock()) {
    return lock;
  }
  if (waiters_.fetch_add(1) >= 2) {
    waiters_.fetch_sub(1);
    return {};
  }
  lock.lock();
  waiters_.fetch_sub(1);
  return lock;
}

// ---- the library's recogniser ----

std::string result_text(const char* json) {
  // A null pointer, broken JSON or a missing text field all give an empty string, so callers
  // cannot tell a failed result from silence.
  if (json == nullptr) {
    return {};
  }
  boost::system::error_code error;
  const auto value = boost::json::parse(json, error);
  if (error || !value.is_object()) {
    return {};
  }
  const auto* text = value.as_object().if_contains("text");
  return text && text->is_string() ? std::string(text->as_string()) : std::string();
}

LibraryDecoder::~LibraryDecoder() {
  library_.destroy_offline_recognizer(recognizer_);
}

std::string LibraryDecoder::decode(std::span<const float> samples, std::string_view hotwords) {
  // A string_view need not end in a zero byte, which the C call relies on, so the words are copied
  // first.
  const std::string words(hotwords);
  const auto* stream =
      words.empty() ? library_.create_offline_stream(recognizer_)
                    : library_.create_offline_stream_with_hotwords(recognizer_, words.c_str());
  if (stream == nullptr) {
    return {};
  }
  library_.accept_waveform_offline(stream, 16000, samples.data(),
                                   static_cast<std::int32_t>(samples.size()));
  library_.decode_offline_stream(recognizer_, stream);
  const char* json = library_.offline_result_json(stream);
  // The text is copied out of the JSON before the library frees it. The stream serves this one
  // utterance and is destroyed at the end, so nothing carries over to the next call.
  std::string text = result_text(json);
  if (json != nullptr) {
    library_.destroy_offline_result_json(json);
  }
  library_.destroy_offline_stream(stream);
  return std::string(trim_white_space(text));
}

// ---- the library's streaming recogniser ----

namespace {

class LibraryStream final : public StreamingStream {
public:
  LibraryStream(const SherpaLibrary& library, const sherpa::OnlineRecognizer* recognizer,
                const sherpa::OnlineStream* stream)
      : library_(library), recognizer_(recognizer), stream_(stream) {}
  ~LibraryStream() override { library_.destroy_online_stream(stream_); }
  LibraryStream(const LibraryStream&) = delete;
  LibraryStream& operator=(const LibraryStream&) = delete;

  void accept(std::span<const float> samples) override {
    library_.online_accept_waveform(stream_, 16000, samples.data(),
                                    static_cast<std::int32_t>(samples.size()));
  }
  std::string read() override {
    // accept only hands samples over; decoding happens here, for as long as the library says
    // enough sound is waiting. Unlike LibraryDecoder::decode, the text is returned with its outer
    // white space kept.
    while (library_.online_stream_ready(recognizer_, stream_) != 0) {
      library_.decode_online_stream(recognizer_, stream_);
    }
    const char* json = library_.online_result_json(recognizer_, stream_);
    std::string text = result_text(json);
    if (json != nullptr) {
      library_.destroy_online_result_json(json);
    }
    return text;
  }
  // Tells the library that no more sound follows, so that a later read can also decode the tail
  // that was waiting for more.
  void input_finished() override { library_.online_input_finished(stream_); }

private:
  const SherpaLibrary& library_;
  // Borrowed from LibraryStreamingRecogniser, which destroys it, so every stream must be gone
  // before its recogniser.
  const sherpa::OnlineRecognizer* recognizer_;
  const sherpa::OnlineStream* stream_;
};

class LibraryStreamingRecogniser final : public StreamingRecogniser {
public:
  LibraryStreamingRecogniser(const SherpaLibrary& library,
                             const sherpa::OnlineRecognizer* recognizer)
      : library_(library), recognizer_(recognizer) {}
  ~LibraryStreamingRecogniser() override { library_.destroy_online_recognizer(recognizer_); }
  LibraryStreamingRecogniser(const LibraryStreamingRecogniser&) = delete;
  LibraryStreamingRecogniser& operator=(const LibraryStreamingRecogniser&) = delete;

  std::unique_ptr<StreamingStream> open() override {
    const auto* stream = library_.create_online_stream(recognizer_);
    // A null result means the library could not make a stream; callers of open have to check for
    // it.
    if (stream == nullptr) {
      return nullptr;
    }
    return std::make_unique<LibraryStream>(library_, recognizer_, stream);
  }

private:
  const SherpaLibrary& library_;
  const sherpa::OnlineRecognizer* recognizer_;
};

// The order matters: create_streaming_recognizer picks the encoder, decoder, joiner and tokens by
// index.
constexpr std::array<std::string_view, 4> streaming_files = {"encoder.int8.onnx", "decoder.onnx",
                                                             "joiner.int8.onnx", "tokens.txt"};

// One thread, greedy search, no endpoints (a recording ends its stream itself), no hotwords.
EngineResult<std::unique_ptr<StreamingRecogniser>>
create_streaming_recognizer(const SherpaLibrary& library, const fs::path& set_folder) {
  // The config below holds bare pointers into these strings, so the vector must stay unchanged
  // until the recogniser has been created.
  std::vector<std::string> files;
  for (const auto name : streaming_files) {
    files.push_back((set_folder / std::string(streaming_dir) / std::string(name)).string());
  }
  sherpa::Padded<sherpa::OnlineRecognizerConfig> padded;
  auto& config = padded.config;
  config.feat_config = {16000, 80};
  config.model_config.transducer = {files[0].c_str(), files[1].c_str(), files[2].c_str()};
  config.model_config.tokens = files[3].c_str();
  config.model_config.num_threads = 1;
  config.decoding_method = "greedy_search";
  config.enable_endpoint = 0;
  const auto* recognizer = library.create_online_recognizer(&config);
  if (recognizer == nullptr) {
    return std::unexpected(SpeechEngineError::load("the streaming model"));
  }
  return std::make_unique<LibraryStreamingRecogniser>(library, recognizer);
}

} // namespace

bool SpeechEngine::set_streaming(std::unique_ptr<StreamingRecogniser> recogniser) {
  std::lock_guard lock(streaming_mutex_);
  // The first recogniser stays for good. A later one is refused and destroyed with the parameter,
  // so a slot that is already in use is never swapped out.
  if (streaming_owned_) {
    return false;
  }
  streaming_owned_ = std::make_unique<StreamingSlot>();
  streaming_owned_->recogniser = std::move(recogniser);
  // Published only once the slot is filled; the release order lets a thread that loads the pointer
  // with acquire see the finished recogniser without taking the mutex.
  streaming_.store(streaming_owned_.get(), std::memory_order_release);
  return true;
}

bool streaming_model_present(const fs::path& set_folder) {
  std::error_code error;
  for (const auto name : streaming_files) {
    if (!fs::is_regular_file(set_folder / std::string(streaming_dir) / std::string(name), error)) {
      return false;
    }
  }
  return true;
}

// Returns true when streaming is available, including when it was attached before, and false when
// the set lacks the model files or the engine has no library yet. An error is kept for files that
// are present but do not load.
EngineResult<bool> attach_streaming(SpeechEngine& engine, const fs::path& set_folder) {
  if (engine.has_streaming()) {
    return true;
  }
  if (!streaming_model_present(set_folder) || engine.vad.library == nullptr) {
    return false;
  }
  auto recogniser = create_streaming_recognizer(*engine.vad.library, set_folder);
  if (!recogniser) {
    return std::unexpected(std::move(recogniser.error()));
  }
  // The result can be ignored: if another thread attached one in the meantime, this recogniser is
  // dropped and the engine has streaming all the same.
  engine.set_streaming(std::move(*recogniser));
  return true;
}

// ---- threads ----

unsigned thread_count(std::string_view cpuinfo, unsigned logical_processors) {
  // Pairs of socket and core, so the logical processors of one core count once. Eight blocks on
  // one socket with the core ids 0 to 3, each appearing twice, give 4.
  std::set<std::pair<std::string, std::string>> cores;
  std::optional<std::string> physical;
  std::optional<std::string> core;
  std::size_t at = 0;
  while (at < cpuinfo.size()) {
    const std::size_t end = std::min(cpuinfo.find('\n', at), cpuinfo.size());
    const std::string line(trim_white_space(cpuinfo.substr(at, end - at)));
    at = end + 1;
    // A blank line ends a processor's block and records it. Blocks without a core id add nothing,
    // and a missing socket id counts as an empty one.
    if (line.empty()) {
      if (core) {
        cores.emplace(physical.value_or(""), *core);
      }
      physical.reset();
      core.reset();
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    const std::string key(trim_white_space(std::string_view(line).substr(0, colon)));
    const std::string value(trim_white_space(std::string_view(line).substr(colon + 1)));
    if (key == "physical id") {
      physical = value;
    } else if (key == "core id") {
      core = value;
    }
  }
  // Without any core ids, half the logical processors are taken: 12 give 6, and a single one gives
  // 1 rather than 0. The clamp then holds a machine of 16 cores to 6 threads.
  const std::size_t count =
      !cores.empty() ? cores.size() : std::max<std::size_t>(1, logical_processors / 2);
  return static_cast<unsigned>(std::clamp<std::size_t>(count, 1, 6));
}

unsigned thread_count_here() {
  const auto cpuinfo = base::read_file("/proc/cpuinfo");
  const unsigned logical = std::thread::hardware_concurrency();
  // An unreadable cpuinfo becomes empty text and so leads to the halving; an unknown processor
  // count is taken as 2, which gives one thread.
  return thread_count(cpuinfo ? *cpuinfo : std::string(), logical == 0 ? 2 : logical);
}

// ---- loading ----

VadSettings vad_settings(const SherpaLibrary& library, const fs::path& model,
                         std::uint32_t limit_seconds) {
  // The last value becomes the detector's buffer length, 30 seconds above the recording limit: a
  // limit of 600 gives 630.
  return {&library, model.string(), static_cast<float>(limit_seconds) + 30.f};
}

namespace {

// The full path of a model file, or Load "{} is missing" with its path in the set.
EngineResult<std::string> require_model_file(const fs::path& set_folder, std::string_view dir,
                                             std::string_view file) {
  // An empty dir stands for the set folder itself, as with the detector's file, and keeps a
  // leading slash out of the path.
  const std::string relative = dir.empty() ? std::string(file) : fmt::format("{}/{}", dir, file);
  const fs::path full = set_folder / relative;
  std::error_code error;
  if (!fs::is_regular_file(full, error)) {
    return std::unexpected(SpeechEngineError::load(fmt::format("{} is missing", relative)));
  }
  return full.string();
}

// The full paths of a model directory's files, in the order given; the first missing one fails.
EngineResult<std::vector<std::string>>
require_model_files(const fs::path& set_folder, std::string_view dir,
                    std::initializer_list<std::string_view> names) {
  std::vector<std::string> paths;
  for (const auto name : names) {
    auto path = require_model_file(set_folder, dir, name);
    if (!path) {
      return std::unexpected(std::move(path.error()));
    }
    paths.push_back(std::move(*path));
  }
  return paths;
}

// What both whole-utterance recognisers share: 16 kHz, 80 features, the tokens, the threads.
sherpa::Padded<sherpa::OfflineRecognizerConfig> offline_config(const std::string& tokens,
                                                               unsigned threads) {
  sherpa::Padded<sherpa::OfflineRecognizerConfig> padded;
  padded.config.feat_config = {16000, 80};
  // Only the pointer is stored, here and in the two functions below, so the path strings must
  // outlive the returned config.
  padded.config.model_config.tokens = tokens.c_str();
  padded.config.model_config.num_threads = static_cast<std::int32_t>(threads);
  return padded;
}

// Files: encoder, decoder, tokens. Greedy search, never given hotwords.
sherpa::Padded<sherpa::OfflineRecognizerConfig>
fire_red_config(const std::vector<std::string>& files, unsigned threads) {
  auto padded = offline_config(files[2], threads);
  padded.config.model_config.fire_red_asr = {files[0].c_str(), files[1].c_str()};
  return padded;
}

// Files: encoder, decoder, joiner, tokens. Hotwords come per stream.
sherpa::Padded<sherpa::OfflineRecognizerConfig>
parakeet_config(const std::vector<std::string>& files, unsigned threads) {
  auto padded = offline_config(files[3], threads);
  auto& config = padded.config;
  config.model_config.transducer = {files[0].c_str(), files[1].c_str(), files[2].c_str()};
  config.model_config.model_type = "nemo_transducer";
  // Hotwords take effect only with this search in the library; greedy search ignores them. Four
  // candidate texts are kept at each step, and a hotword match is favoured by the score below.
  config.decoding_method = "modified_beam_search";
  config.max_active_paths = 4;
  config.hotwords_score = 1.5f;
  return padded;
}

} // namespace

sherpa::Padded<sherpa::VadModelConfig> detector_config(const VadSettings& settings) {
  sherpa::Padded<sherpa::VadModelConfig> padded;
  auto& config = padded.config;
  // Points into the settings, which must outlive the config.
  config.silero_vad.model = settings.model.c_str();
  config.silero_vad.threshold = 0.5f;
  // Half a second of silence closes a stretch of speech, and stretches shorter than a quarter of a
  // second are dropped. The window of 512 samples is 32 ms at 16 kHz.
  config.silero_vad.min_silence_duration = 0.5f;
  config.silero_vad.min_speech_duration = 0.25f;
  config.silero_vad.window_size = 512;
  config.silero_vad.max_speech_duration = 25.f;
  config.sample_rate = 16000;
  config.num_threads = 1;
  return padded;
}

std::expected<std::shared_ptr<SpeechEngine>, std::string>
load_engine(std::uint32_t limit_seconds, const fs::path& set_folder,
            const fs::path& library_folder) {
  auto failed = [](SpeechEngineError error) { return std::unexpected(engine_error_text(error)); };
  auto engine = std::make_shared<SpeechEngine>();
  engine->limit_seconds = limit_seconds;
  engine->threads = thread_count_here();

  // The files are looked up before the library is opened, so a missing one is reported by name
  // instead of as a bare null from the library.
  const auto fire_red = require_model_files(
      set_folder, fire_red_dir, {"encoder.int8.onnx", "decoder.int8.onnx", "tokens.txt"});
  if (!fire_red) {
    return failed(fire_red.error());
  }
  auto library = open_sherpa(library_folder);
  if (!library) {
    return failed(SpeechEngineError::load(library.error()));
  }
  const SherpaLibrary& lib = **library;
  // The config points into the strings of fire_red, so both have to live until the recogniser has
  // been created.
  const auto primary_config = fire_red_config(*fire_red, engine->threads);
  const auto* primary = lib.create_offline_recognizer(&primary_config.config);
  if (primary == nullptr) {
    return failed(SpeechEngineError::load("FireRedASR2"));
  }
  // The engine takes the handle over at once, so a failure in a later step frees it together with
  // the engine.
  engine->primary = std::make_unique<LibraryDecoder>(lib, primary);

  const auto parakeet = require_model_files(
      set_folder, parakeet_dir,
      {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"});
  if (!parakeet) {
    return failed(parakeet.error());
  }
  const auto english_config = parakeet_config(*parakeet, engine->threads);
  const auto* english = lib.create_offline_recognizer(&english_config.config);
  if (english == nullptr) {
    return failed(SpeechEngineError::load("Parakeet"));
  }
  engine->english = std::make_unique<LibraryDecoder>(lib, english);

  auto detector = open_detector(lib, set_folder, limit_seconds);
  if (!detector) {
    return failed(detector.error());
  }
  engine->vad = std::move(*detector);

  // Index 3 is tokens.txt in the list above. The vocabulary belongs to the English model alone, as
  // the primary one is never given hotwords.
  auto vocabulary = load_hotword_vocabulary((*parakeet)[3]);
  if (!vocabulary) {
    return failed(
        SpeechEngineError::load(fmt::format("Parakeet's tokens: {}", vocabulary.error())));
  }
  engine->english_hotwords = std::move(*vocabulary);

  // Missing streaming files are no failure, and the engine then simply has no streaming; files
  // that are present but do not load fail the whole engine.
  if (streaming_model_present(set_folder)) {
    auto streaming = create_streaming_recognizer(lib, set_folder);
    if (!streaming) {
      return failed(streaming.error());
    }
    engine->set_streaming(std::move(*streaming));
  }
  return engine;
}

EngineResult<VadSettings> open_detector(const SherpaLibrary& library, const fs::path& set_folder,
                                        std::uint32_t limit_seconds) {
  const auto model = require_model_file(set_folder, "", vad_file);
  if (!model) {
    return std::unexpected(model.error());
  }
  VadSettings settings = vad_settings(library, *model, limit_seconds);
  const auto test = detector_config(settings);
  // Made only to prove that the model loads, then destroyed at once. What the caller keeps is the
  // settings, from which detector_config can build a config again whenever a detector is needed.
  const auto* detector = library.create_vad(&test.config, settings.buffer_seconds);
  if (detector == nullptr) {
    return std::unexpected(SpeechEngineError::load("Silero VAD"));
  }
  library.destroy_vad(detector);
  return settings;
}

} // namespace lanternix::speech
