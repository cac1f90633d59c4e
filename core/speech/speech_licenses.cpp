// The licences of the speech models and libraries, as the dictation settings list them; the
// texts themselves ship in the program's resource folder share/lanternix/licenses/speech, and
// each row's "file" is where its text lies on this computer. ONNX Runtime's third-party notices
// come with no package the build takes the speech library from, so that row's "file" is the
// address where ONNX Runtime publishes them for its release.
#include "base/program_prefix.hpp"
#include "core/speech/speech_methods.hpp"

#include <boost/json/object.hpp>
#include <string_view>

namespace lanternix::core {

namespace {

struct Licence {
  std::string_view name, version, license, url, kind, notice;
  std::string_view file; // a text of the licence folder, or a published text's address
};

bool is_web_address(std::string_view file) {
  return file.starts_with("https://");
}

constexpr std::string_view onnxruntime_notices =
    "https://github.com/microsoft/onnxruntime/blob/v1.28.2/ThirdPartyNotices.txt";

constexpr Licence licences[] = {
    {"FireRedASR2-AED", "int8 export 2026-02-26", "Apache-2.0",
     "https://github.com/FireRedTeam/FireRedASR", "model",
     "FireRedASR2-AED by the FireRedTeam, Apache-2.0; converted to ONNX and quantised to int8 by "
     "the sherpa-onnx project.",
     "Apache-2.0.txt"},
    {"Parakeet TDT 0.6B v2", "int8 export (2025-08)", "CC-BY-4.0",
     "https://huggingface.co/nvidia/parakeet-tdt-0.6b-v2", "model",
     "Parakeet TDT 0.6B v2 by NVIDIA, CC-BY-4.0; converted to ONNX and quantised to int8 by the "
     "sherpa-onnx project.",
     "CC-BY-4.0.txt"},
    {"Silero VAD", "v5", "MIT", "https://github.com/snakers4/silero-vad", "model",
     "Silero VAD by Silero Team, MIT.", "MIT-silero-vad.txt"},
    {"X-ASR zh-en streaming zipformer (160 ms, punctuation)", "int8 export 2026-06-05",
     "Apache-2.0", "https://github.com/k2-fsa/sherpa-onnx", "model",
     "X-ASR zh-en streaming zipformer transducer, Apache-2.0; converted to ONNX and quantised to "
     "int8 by the sherpa-onnx project.",
     "Apache-2.0.txt"},
    {"sherpa-onnx", "2.0.3", "Apache-2.0", "https://github.com/k2-fsa/sherpa-onnx", "library",
     "sherpa-onnx by the k2-fsa authors (Xiaomi Corporation and contributors), Apache-2.0.",
     "Apache-2.0.txt"},
    {"ONNX Runtime", "1.28.2 (inside sherpa-onnx 2.0.3’s static libraries)", "MIT",
     "https://github.com/microsoft/onnxruntime", "library",
     "ONNX Runtime by Microsoft Corporation, MIT; the components it bundles (Abseil, protobuf, "
     "flatbuffers, Eigen, re2 and others) carry licences of their own, listed in its "
     "third-party notices (ThirdPartyNotices.txt of its 1.28.2 release).",
     "MIT-onnxruntime.txt"},
    {"ONNX Runtime third-party components", "as listed by ONNX Runtime 1.28.2",
     "MIT, BSD-3-Clause, Apache-2.0, MPL-2.0 and others (each with its text in the file)",
     "https://github.com/microsoft/onnxruntime", "library",
     "ONNX Runtime's ThirdPartyNotices.txt, published with its 1.28.2 release, holds every notice "
     "of the components that ONNX Runtime bundles.",
     onnxruntime_notices},
    {"kaldi-native-fbank, kaldi-decoder, kaldifst", "as bundled with sherpa-onnx 2.0.3",
     "Apache-2.0", "https://github.com/csukuangfj/kaldi-native-fbank", "library",
     "kaldi-native-fbank, kaldi-decoder and kaldifst by Fangjun Kuang and the k2-fsa authors, "
     "Apache-2.0.",
     "Apache-2.0.txt"},
    {"OpenFst", "as bundled with sherpa-onnx 2.0.3", "Apache-2.0", "https://www.openfst.org",
     "library", "OpenFst by Google Inc. and its contributors, Apache-2.0.", "Apache-2.0.txt"},
    {"SentencePiece", "as bundled with sherpa-onnx 2.0.3", "Apache-2.0",
     "https://github.com/google/sentencepiece", "library",
     "SentencePiece by Google Inc., Apache-2.0.", "Apache-2.0.txt"},
    {"KISS FFT", "febd4ca (inside sherpa-onnx 2.0.3’s static libraries)", "BSD-3-Clause",
     "https://github.com/mborgerding/kissfft", "library",
     "KISS FFT by Mark Borgerding, BSD-3-Clause.", "BSD-3-Clause-kissfft.txt"},
    {"utf8proc", "2.12.0 (inside sherpa-onnx 2.0.3’s static libraries)", "MIT",
     "https://juliastrings.github.io/utf8proc/", "library",
     "utf8proc by Steven G. Johnson, Jiahao Chen, Tony Kelman, Jonas Fonseca and other "
     "contributors, MIT.",
     "MIT-utf8proc.md"},
};

} // namespace

std::filesystem::path speech_licence_folder() {
  return base::program_prefix() / "share" / "lanternix" / "licenses" / "speech";
}

boost::json::array speech_licenses() {
  const auto folder = speech_licence_folder();
  boost::json::array rows;
  for (const auto& licence : licences) {
    const std::string file =
        is_web_address(licence.file) ? std::string(licence.file) : (folder / licence.file).string();
    rows.push_back(boost::json::object{{"name", licence.name},
                                       {"version", licence.version},
                                       {"license", licence.license},
                                       {"url", licence.url},
                                       {"kind", licence.kind},
                                       {"notice", licence.notice},
                                       {"file", file}});
  }
  return rows;
}

} // namespace lanternix::core
