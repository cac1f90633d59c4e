// Our own declarations of the part of the sherpa-onnx C interface that speech input calls.
//
// The library ships without a header, so the records below follow its C interface field by
// field; sherpa_library.hpp opens the library at run time and finds the functions by name. A
// record passed by address is wrapped in `Padded`: a release that appends fields to a record
// reads zeros there, which the library takes for its defaults. The tests have the library print
// a configuration back (its debug switch) to prove that it reads these records as meant.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace lanternix::speech::sherpa {

// ---- shared ----

struct FeatureConfig {
  // Field order and width are the contract in these records: the library reads them by offset, so
  // swapping two fields of the same type still compiles but passes wrong values. The offsets given
  // below are for a 64-bit build.
  std::int32_t sample_rate;
  std::int32_t feature_dim;
};

struct HomophoneReplacerConfig {
  const char* dict_dir;
  const char* lexicon;
  const char* rule_fsts;
};

// The config comes first, so its address is also that of the whole record. Both parts start
// zeroed, so a field left unset reads as null or 0. The 512 bytes have room for 64 appended
// pointers, but only behind the outermost record: a field added to a nested one shifts what
// follows it, and the declaration here must change.
template <typename Config> struct Padded {
  Config config{};
  std::array<std::byte, 512> tail{};
};

// ---- whole-utterance recognisers ----

struct OfflineTransducerModelConfig {
  const char* encoder;
  const char* decoder;
  const char* joiner;
};
// Stands for nine members of OfflineModelConfig. If one of them gains a field, give it a record of
// its own; adding the field here would move the others too.
struct OfflineOneModelConfig {
  const char* model;
};
struct OfflineWhisperModelConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  const char* task;
  // Three four-byte fields after four pointers end at 44, and the record is padded to 48.
  std::int32_t tail_paddings;
  std::int32_t enable_token_timestamps;
  std::int32_t enable_segment_timestamps;
};
struct OfflineSenseVoiceModelConfig {
  const char* model;
  const char* language;
  // Switches are 32-bit integers as in the C interface; a bool would take one byte and change the
  // layout.
  std::int32_t use_itn;
};
struct OfflineMoonshineModelConfig {
  const char* preprocessor;
  const char* encoder;
  const char* uncached_decoder;
  const char* cached_decoder;
  const char* merged_decoder;
};
struct OfflineEncoderDecoderModelConfig {
  const char* encoder;
  const char* decoder;
};
struct OfflineCanaryModelConfig {
  const char* encoder;
  const char* decoder;
  const char* src_lang;
  const char* tgt_lang;
  std::int32_t use_pnc;
};
struct OfflineFunAsrNanoModelConfig {
  const char* encoder_adaptor;
  const char* llm;
  const char* embedding;
  const char* tokenizer;
  const char* system_prompt;
  const char* user_prompt;
  // These four fields fill 48 to 63, so language follows at 64 without a gap; itn at 72 leaves
  // four bytes of padding before hotwords at 80.
  std::int32_t max_new_tokens;
  float temperature;
  float top_p;
  std::int32_t seed;
  const char* language;
  std::int32_t itn;
  const char* hotwords;
};

struct OfflineQwen3AsrModelConfig {
  const char* conv_frontend;
  const char* encoder;
  const char* decoder;
  const char* tokenizer;
  // Five four-byte fields run from 32 to 51, then four bytes of padding put hotwords at 56.
  std::int32_t max_total_len;
  std::int32_t max_new_tokens;
  float temperature;
  float top_p;
  std::int32_t seed;
  const char* hotwords;
};
struct OfflineCohereTranscribeModelConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  std::int32_t use_punct;
  std::int32_t use_itn;
};

// Holds each model family by value, so a caller fills in the one it uses and leaves the rest
// zeroed. The order is not grouped by purpose and must stay: the members before tokens take 24, 8,
// 8, 48 and 8 bytes, which puts it at 96.
struct OfflineModelConfig {
  OfflineTransducerModelConfig transducer;
  OfflineOneModelConfig paraformer;
  OfflineOneModelConfig nemo_ctc;
  OfflineWhisperModelConfig whisper;
  OfflineOneModelConfig tdnn;
  const char* tokens;
  std::int32_t num_threads;
  std::int32_t debug;
  const char* provider;
  const char* model_type;
  const char* modeling_unit;
  const char* bpe_vocab;
  const char* telespeech_ctc;
  OfflineSenseVoiceModelConfig sense_voice;
  OfflineMoonshineModelConfig moonshine;
  OfflineEncoderDecoderModelConfig fire_red_asr;
  OfflineOneModelConfig dolphin;
  OfflineOneModelConfig zipformer_ctc;
  OfflineCanaryModelConfig canary;
  OfflineOneModelConfig wenet_ctc;
  OfflineOneModelConfig omnilingual;
  OfflineOneModelConfig medasr;
  OfflineFunAsrNanoModelConfig funasr_nano;
  OfflineOneModelConfig fire_red_asr_ctc;
  OfflineQwen3AsrModelConfig qwen3_asr;
  OfflineCohereTranscribeModelConfig cohere_transcribe;
};

struct OfflineLmConfig {
  const char* model;
  float scale;
};

struct OfflineRecognizerConfig {
  FeatureConfig feat_config;
  // Sits in the middle of the record, so a change to its size moves lm_config and the fields after
  // it.
  OfflineModelConfig model_config;
  OfflineLmConfig lm_config;
  const char* decoding_method;
  std::int32_t max_active_paths;
  const char* hotwords_file;
  float hotwords_score;
  const char* rule_fsts;
  const char* rule_fars;
  float blank_penalty;
  HomophoneReplacerConfig hr;
};

// Declared but never defined, so they serve only as pointer types: creating one by value or taking
// its size does not compile, and their lifetime is left to the library.
struct OfflineRecognizer;
struct OfflineStream;

// ---- the streaming recogniser ----

struct OnlineTransducerModelConfig {
  const char* encoder;
  const char* decoder;
  const char* joiner;
};
struct OnlineParaformerModelConfig {
  const char* encoder;
  const char* decoder;
};
struct OnlineOneModelConfig {
  const char* model;
};

// Not laid out like OfflineModelConfig: here provider stands between num_threads and debug, while
// there debug comes directly after num_threads. Here num_threads is at 56, provider at 64 and
// debug at 72.
struct OnlineModelConfig {
  OnlineTransducerModelConfig transducer;
  OnlineParaformerModelConfig paraformer;
  OnlineOneModelConfig zipformer2_ctc;
  const char* tokens;
  std::int32_t num_threads;
  const char* provider;
  std::int32_t debug;
  const char* model_type;
  const char* modeling_unit;
  const char* bpe_vocab;
  const char* tokens_buf;
  // Goes with tokens_buf, a plain pointer that carries no length of its own.
  std::int32_t tokens_buf_size;
  OnlineOneModelConfig nemo_ctc;
  OnlineOneModelConfig t_one_ctc;
};

struct OnlineCtcFstDecoderConfig {
  const char* graph;
  std::int32_t max_active;
};

struct OnlineRecognizerConfig {
  FeatureConfig feat_config;
  OnlineModelConfig model_config;
  const char* decoding_method;
  // Five four-byte fields in a row, 20 bytes, then four of padding before the hotwords_file
  // pointer.
  std::int32_t max_active_paths;
  std::int32_t enable_endpoint;
  float rule1_min_trailing_silence;
  float rule2_min_trailing_silence;
  float rule3_min_utterance_length;
  const char* hotwords_file;
  float hotwords_score;
  OnlineCtcFstDecoderConfig ctc_fst_decoder_config;
  const char* rule_fsts;
  const char* rule_fars;
  float blank_penalty;
  const char* hotwords_buf;
  std::int32_t hotwords_buf_size;
  HomophoneReplacerConfig hr;
};

struct OnlineRecognizer;
struct OnlineStream;

// ---- voice activity detection ----

struct VadOneModelConfig {
  const char* model;
  float threshold;
  float min_silence_duration;
  float min_speech_duration;
  std::int32_t window_size;
  float max_speech_duration;
};

struct VadModelConfig {
  VadOneModelConfig silero_vad;
  std::int32_t sample_rate;
  std::int32_t num_threads;
  const char* provider;
  std::int32_t debug;
  // Apart from silero_vad, behind the shared settings: debug is at 48 and this starts at 56.
  VadOneModelConfig ten_vad;
};

struct SpeechSegment {
  std::int32_t start;
  // A bare pointer: copying the record does not copy the audio, and destroying it frees nothing.
  float* samples;
  std::int32_t n;
};

struct VoiceActivityDetector;

} // namespace lanternix::speech::sherpa
