/*
 * Turns a request's JSON into an owner key, a recording id, samples and the tidy flag, and a
 * service reply into an RPC result. The readers differ in how they report bad input: a wrong id is
 * already an RPC error, unreadable audio is an empty optional for the caller to answer, and the
 * owner key and the tidy flag fall back to a default. bad_audio_reply builds an ordinary reply, so
 * speech_answer can turn it into an error carrying status 400. No state is kept between calls.
 */
#include "core/speech/speech_params.hpp"

#include "base/base64.hpp"
#include "core/language.hpp"
#include "core/params.hpp"
#include "speech-kit/text.hpp"

#include <boost/json/object.hpp>

namespace lanternix::core {

namespace json = boost::json;

namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string cleaned_screen(std::string_view screen) {
  std::string out;
  for (const char c : screen) {
    // The limit counts the characters kept, not those read, so dropped ones do not use it up.
    if (out.size() == 80) {
      break;
    }
    if (is_ascii_alnum(c) || c == '-' || c == ':' || c == '_') {
      out += c;
    }
  }
  return out;
}

// Standard Base64 with canonical padding, read through the strict URL-alphabet reader.
std::optional<base::Bytes> standard_base64(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  // For text of nothing but '=' the search gives npos and the unsigned arithmetic wraps to the
  // full length; the next test handles that case, where only empty text is valid.
  const std::size_t padding = text.size() - text.find_last_not_of('=') - 1;
  if (text.find_last_not_of('=') == std::string_view::npos || padding > 2) {
    return text.empty() ? std::optional(base::Bytes{}) : std::nullopt;
  }
  std::string translated(text.substr(0, text.size() - padding));
  for (char& c : translated) {
    // The URL alphabet must be refused before the translation, since afterwards a '-' that was
    // sent could not be told from a translated '+'.
    if (c == '-' || c == '_' || c == '=') {
      return std::nullopt;
    }
    c = c == '+' ? '-' : c == '/' ? '_' : c;
  }
  return base::base64url_decode(translated);
}

} // namespace

std::string speech_owner_key(const RequestScope& scope, const json::value& params) {
  if (scope.screen) {
    // A tablet's own screen wins over the "screen" parameter, and an id with nothing left after
    // cleaning stays "device:" instead of becoming "main".
    return "device:" + cleaned_screen(scope.screen->screen);
  }
  const auto& screen = param(params, "screen");
  if (screen.is_string()) {
    auto cleaned = cleaned_screen(screen.get_string());
    if (!cleaned.empty()) {
      return "window:" + cleaned;
    }
  }
  return "window:main";
}

Rpc<std::string> recording_id_param(const json::value& params) {
  const auto& id = param(params, "id");
  if (id.is_string()) {
    const std::string_view text = id.get_string();
    if (!text.empty() && text.size() <= 64 &&
        std::all_of(text.begin(), text.end(), is_ascii_alnum)) {
      return std::string(text);
    }
  }
  return std::unexpected(rpc_error("bad_request", "missing id"));
}

std::optional<std::vector<std::int16_t>> pcm_param(const json::value& params) {
  const auto& pcm = param(params, "pcm");
  const std::string_view text =
      speech::trim_white_space(pcm.is_string() ? std::string_view(pcm.get_string()) : "");
  auto bytes = standard_base64(text);
  if (!bytes) {
    // The second reading ignores any number of trailing '=', so "AQACAP8==", whose nine characters
    // fail the first reading, still decodes.
    const std::size_t end = text.find_last_not_of('=');
    bytes = base::base64url_decode(text.substr(0, end == std::string_view::npos ? 0 : end + 1));
  }
  if (!bytes) {
    return std::nullopt;
  }
  std::vector<std::int16_t> samples(bytes->size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Samples are little-endian, and an odd last byte is dropped: 01 00 02 00 FF gives 1 and 2.
    // The cast restores the sign, so FF FF gives -1.
    samples[i] = static_cast<std::int16_t>((*bytes)[2 * i] | ((*bytes)[2 * i + 1] << 8));
  }
  return samples;
}

bool tidy_param(const json::value& params) {
  const auto& tidy = param(params, "tidy");
  return !tidy.is_bool() || tidy.get_bool();
}

speech::SpeechReply bad_audio_reply(bool whole_clip) {
  const std::string_view english =
      whole_clip ? "That recording could not be read." : "That piece of audio could not be read.";
  return {400, json::object{{"error", "bad_audio"},
                            {"message", pick_text("这段录音读不出来", english)}}};
}

RpcResult speech_answer(speech::SpeechReply reply) {
  if (reply.status >= 200 && reply.status <= 299) {
    return std::move(reply.body);
  }
  // A body that is not an object still becomes an error, with code "speech" and an empty message.
  // An "error" that is an empty string is kept as the code.
  const json::object* body = reply.body.if_object();
  const json::value* code = body ? body->if_contains("error") : nullptr;
  const json::value* message = body ? body->if_contains("message") : nullptr;
  RpcError error = rpc_error(
      code && code->is_string() ? std::string_view(code->get_string()) : std::string_view("speech"),
      message && message->is_string() ? std::string_view(message->get_string())
                                      : std::string_view());
  json::object data{{"status", reply.status}};
  if (const json::value* team = body ? body->if_contains("team") : nullptr) {
    data["team"] = *team;
  }
  return std::unexpected(error_with_data(std::move(error), std::move(data)));
}

} // namespace lanternix::core
