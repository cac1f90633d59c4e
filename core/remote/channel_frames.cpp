#include "core/remote/channel_frames.hpp"

#include "base/base64.hpp"
#include "base/json_text.hpp"
#include "core/remote/local_routes.hpp"
#include "core/remote/screen_views.hpp"
#include "core/remote/stream_sessions.hpp"

#include <boost/json/parse.hpp>
#include <spdlog/spdlog.h>

namespace lanternix::core {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::string_view frame_kick_reason = "A frame failed to decrypt.";
constexpr std::size_t header_names_limit = 32;
constexpr std::size_t header_members_limit = 64;
constexpr std::size_t header_value_limit = 4096;
constexpr std::size_t header_bytes_limit = 8192;

std::optional<remote::WsSender> relay_sender(RemoteHost& host) {
  std::lock_guard lock(host.link_mutex);
  return host.link.relay;
}

// Seals the frames `seal(cipher)` gives, in order, and queues them; under the crypto lock for
// the whole batch.
template <typename Seal> void send_sealed(RemoteHost& host, Channel& channel, Seal&& seal) {
  auto relay = relay_sender(host);
  if (!relay) {
    return;
  }
  std::lock_guard lock(channel.crypto_mutex);
  if (!channel.crypto) {
    return;
  }
  for (auto& frame : seal(channel.crypto->send)) {
    (void)relay->send(remote::WsBinary{std::move(frame)});
  }
}

std::shared_ptr<Channel> find_channel(RemoteHost& host, std::uint32_t cid) {
  std::lock_guard lock(host.link_mutex);
  auto found = host.link.channels.find(cid);
  return found == host.link.channels.end() ? nullptr : found->second;
}

void fail_channel(RemoteHost& host, std::uint32_t cid) {
  std::lock_guard lock(host.link_mutex);
  send_to_relay_locked(host.link,
                       json::object{{"op", "kick"}, {"cid", cid}, {"reason", frame_kick_reason}});
  close_channel_locked(host, host.link, cid, "bad frame");
}

// "sid" as an unsigned 32-bit number: the low 32 bits of a non-negative integer, else 0.
std::uint32_t stream_id_of(const json::object& message) {
  const json::value* sid = message.if_contains("sid");
  if (sid == nullptr) {
    return 0;
  }
  if (sid->is_uint64()) {
    return static_cast<std::uint32_t>(sid->get_uint64());
  }
  if (sid->is_int64() && sid->get_int64() >= 0) {
    return static_cast<std::uint32_t>(sid->get_int64());
  }
  return 0;
}

std::optional<std::int64_t> integer_of(const json::value* value) {
  if (value == nullptr) {
    return std::nullopt;
  }
  if (value->is_int64()) {
    return value->get_int64();
  }
  if (value->is_uint64() && value->get_uint64() <= INT64_MAX) {
    return static_cast<std::int64_t>(value->get_uint64());
  }
  return std::nullopt;
}

std::string text_or_empty(const json::object& message, std::string_view key) {
  const json::value* value = message.if_contains(key);
  return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

bool exactly_true(const json::object& message, std::string_view key) {
  const json::value* value = message.if_contains(key);
  return value && value->is_bool() && value->get_bool();
}

std::optional<StreamSender> stream_sender(Channel& channel, std::uint32_t sid) {
  std::lock_guard lock(channel.stream_mutex);
  auto found = channel.streams.find(sid);
  return found == channel.streams.end() ? std::nullopt : std::optional(found->second.sender);
}

void on_text(Channel& channel, const json::object& message) {
  if (auto sender = stream_sender(channel, stream_id_of(message))) {
    (void)sender->send(StreamText{text_or_empty(message, "d")});
  }
}

void on_stream_close(Channel& channel, const json::object& message) {
  std::optional<StreamSender> sender;
  {
    std::lock_guard lock(channel.stream_mutex);
    auto found = channel.streams.find(stream_id_of(message));
    if (found == channel.streams.end()) {
      return;
    }
    sender.emplace(std::move(found->second.sender));
    channel.streams.erase(found);
  }
  const auto code = integer_of(message.if_contains("code"));
  const bool usable = code && *code >= 1000 && *code <= 4999 && *code != 1005 && *code != 1006;
  (void)sender->send(StreamClose{static_cast<std::uint16_t>(usable ? *code : 1000),
                                 text_or_empty(message, "reason")});
}

json::object stream_refusal(std::uint32_t sid, std::uint16_t code, std::string_view reason) {
  return json::object{{"t", "close"}, {"sid", sid}, {"code", code}, {"reason", reason}};
}

void on_open(RemoteHost& host, const std::shared_ptr<Channel>& channel,
             const json::object& message) {
  const std::uint32_t sid = stream_id_of(message);
  const std::string path = text_or_empty(message, "p");
  auto screen = find_screen(host, channel->device);
  if (!screen) {
    send_on_channel(host, *channel, stream_refusal(sid, 4403, screen_removed_text));
    return;
  }
  if (path.starts_with("/_remote")) {
    send_on_channel(host, *channel, stream_refusal(sid, 4404, no_stream_text));
    return;
  }
  const std::uint64_t serial = host.stream_serial.fetch_add(1);
  auto [sender, receiver] = remote::unbounded_queue<StreamMessage>();
  {
    std::lock_guard lock(channel->stream_mutex);
    channel->streams.insert_or_assign(sid, StreamEntry{serial, std::move(sender)});
  }
  spawn_host_task(host, run_stream_session(host.self.lock(), channel, sid, serial,
                                           std::move(*screen), path, std::move(receiver)));
}

void on_request(RemoteHost& host, const std::shared_ptr<Channel>& channel,
                const json::object& message, InflightHold held) {
  ChannelRequest request;
  if (const json::value* id = message.if_contains("id")) {
    request.id = *id;
  }
  request.rb64 = exactly_true(message, "rb64");
  const json::value* method = message.if_contains("m");
  request.method = method && method->is_string() ? std::string(method->get_string()) : "GET";
  request.path = text_or_empty(message, "p");
  auto body = request_body(message);
  if (!body) {
    send_answer(host, *channel, request, error_answer(400, "bad_body", body.error()));
    return;
  }
  request.body = std::move(*body);
  auto headers = filter_headers(message);
  if (!headers) {
    const bool size =
        headers.error() == HeaderError::too_many || headers.error() == HeaderError::too_large;
    send_answer(host, *channel, request,
                error_answer(size ? 431 : 400, size ? "headers_too_large" : "bad_headers",
                             "The request's headers are not ones that may cross the channel."));
    return;
  }
  request.headers = std::move(*headers);
  auto screen = find_screen(host, channel->device);
  if (!screen) {
    send_answer(host, *channel, request, error_answer(403, "revoked", screen_removed_text));
    return;
  }
  spawn_host_task(host, handle_channel_request(host.self.lock(), std::move(*screen), channel,
                                               std::move(request), std::move(held)));
}

// `held` is the message's share of its tablet's budget: a request keeps it while it is handled;
// any other message is dealt with here and now, so its share comes back before any answer goes
// out (a tablet that hears the answer may send as much again).
void handle_message(RemoteHost& host, const std::shared_ptr<Channel>& channel,
                    const json::value& parsed, InflightHold held) {
  const json::object* message = parsed.if_object();
  const json::value* type = message ? message->if_contains("t") : nullptr;
  if (type == nullptr || !type->is_string()) {
    return;
  }
  const std::string_view t = type->get_string();
  if (t == "req") {
    on_request(host, channel, *message, std::move(held));
    return;
  }
  held.release();
  if (t == "ping") {
    send_on_channel(host, *channel, json::object{{"t", "pong"}});
  } else if (t == "open") {
    on_open(host, channel, *message);
  } else if (t == "text") {
    on_text(*channel, *message);
  } else if (t == "close") {
    on_stream_close(*channel, *message);
  }
}

// One part of a message that does not fit in its tablet's share, under the parts lock: the
// parts are dropped as they come and only the first is kept, to answer the request. The whole
// message's record at its last part, none before.
std::optional<OversizedMessage> drop_oversized_part(Channel& channel, remote::Bytes plain) {
  if (!channel.oversized) {
    remote::Bytes first = channel.parts.take_first();
    const std::size_t held = channel.parts_hold.bytes();
    channel.parts_hold.release();
    channel.oversized.emplace(OversizedMessage{first.empty() ? plain : std::move(first), held});
  }
  channel.oversized->bytes += plain.size();
  if (plain.front() != remote::kind_last_part) {
    return std::nullopt;
  }
  return std::exchange(channel.oversized, std::nullopt);
}

// Answers false when the channel must end.
bool dispatch_plaintext(RemoteHost& host, const std::shared_ptr<Channel>& channel,
                        remote::Bytes plain) {
  if (plain.empty() || plain[0] > remote::kind_stream_data) {
    return true;
  }
  if (plain[0] == remote::kind_stream_data) {
    if (plain.size() >= 5) {
      if (auto sender =
              stream_sender(*channel, remote::read_u32(remote::ByteView(plain).subspan(1)))) {
        (void)sender->send(StreamBinary{remote::Bytes(plain.begin() + 5, plain.end())});
      }
    }
    return true;
  }
  std::optional<std::string> joined;
  std::optional<OversizedMessage> refused;
  InflightHold held;
  {
    std::lock_guard lock(channel->parts_mutex);
    if (channel->oversized ||
        !channel->parts_hold.grow(host.inflight, channel->device, plain.size())) {
      refused = drop_oversized_part(*channel, std::move(plain));
    } else {
      auto added = channel->parts.add(std::move(plain));
      if (!added) {
        channel->parts_hold.release();
        return false;
      }
      if (*added) {
        held = std::move(channel->parts_hold);
      }
      joined = std::move(*added);
    }
  }
  if (refused) {
    spdlog::warn("remote {}: a message of {} bytes is more than one tablet may have in flight; "
                 "refused",
                 channel->device, refused->bytes);
    refuse_oversized(host, *channel, *refused);
  }
  if (joined) {
    boost::system::error_code error;
    json::value parsed = json::parse(*joined, error);
    if (!error) {
      handle_message(host, channel, parsed, std::move(held));
    }
  }
  return true;
}

bool header_name_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool dropped_header(std::string_view name) {
  static constexpr std::string_view names[] = {"connection",
                                               "content-length",
                                               "host",
                                               "http2-settings",
                                               "keep-alive",
                                               "proxy-authenticate",
                                               "proxy-authorization",
                                               "proxy-connection",
                                               "te",
                                               "trailer",
                                               "transfer-encoding",
                                               "upgrade"};
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// A control character below U+0020 other than tab, DEL, or a C1 control U+0080..U+009F.
bool has_control(std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      return true;
    }
    if (c == 0xC2 && i + 1 < value.size()) {
      const auto next = static_cast<unsigned char>(value[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        return true;
      }
    }
  }
  return false;
}

std::string_view trim_spaces_tabs(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

} // namespace

void send_on_channel(RemoteHost& host, Channel& channel, const json::object& message) {
  send_text_on_channel(host, channel, base::to_json_text(message));
}

void send_text_on_channel(RemoteHost& host, Channel& channel, std::string_view text) {
  send_sealed(host, channel, [&](remote::FrameCipher& cipher) {
    return remote::seal_message(cipher, channel.cid, text);
  });
}

void send_stream_data(RemoteHost& host, Channel& channel, std::uint32_t sid,
                      remote::ByteView data) {
  send_sealed(host, channel, [&](remote::FrameCipher& cipher) {
    return remote::seal_stream_data(cipher, channel.cid, sid, data);
  });
}

json::object host_info_message(RemoteHost& host) {
  std::lock_guard lock(host.name_mutex);
  return json::object{{"t", "host"}, {"name", host.name}, {"platform", host.config.platform}};
}

void receive_frame(RemoteHost& host, remote::ByteView message) {
  if (message.size() < 4) {
    return;
  }
  const std::uint32_t cid = remote::read_u32(message);
  auto channel = find_channel(host, cid);
  if (!channel) {
    return;
  }
  std::optional<remote::Bytes> plain;
  {
    std::lock_guard lock(channel->crypto_mutex);
    if (!channel->crypto) {
      return;
    }
    auto opened = channel->crypto->receive.open(message.subspan(4));
    if (opened) {
      plain = std::move(*opened);
    }
  }
  if (!plain) {
    spdlog::info("remote channel {}: bad frame", cid);
    fail_channel(host, cid);
    return;
  }
  // The first frame that opens proves the tablet holds its paired key: it hears whose computer
  // this is before any answer, so it knows the name once its channel is ready.
  if (!channel->proven.exchange(true)) {
    send_on_channel(host, *channel, host_info_message(host));
  }
  if (!dispatch_plaintext(host, channel, std::move(*plain))) {
    spdlog::info("remote channel {}: bad frame", cid);
    fail_channel(host, cid);
  }
}

std::expected<HeaderList, HeaderError> filter_headers(const json::object& message) {
  const json::value* given = message.if_contains("h");
  if (given == nullptr || given->is_null()) {
    return HeaderList{};
  }
  if (!given->is_object()) {
    return std::unexpected(HeaderError::bad_name);
  }
  const json::object& headers = given->get_object();
  if (headers.size() > header_members_limit) {
    return std::unexpected(HeaderError::too_many);
  }
  HeaderList out;
  for (const auto& [key, value] : headers) {
    if (!value.is_string()) {
      return std::unexpected(HeaderError::bad_value);
    }
    std::string name(key);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name.empty() || name.size() > 64 || !std::all_of(name.begin(), name.end(), [](char c) {
          return header_name_char(static_cast<unsigned char>(c));
        })) {
      return std::unexpected(HeaderError::bad_name);
    }
    if (dropped_header(name)) {
      continue;
    }
    const std::string_view trimmed = trim_spaces_tabs(value.get_string());
    if (trimmed.size() > header_value_limit || has_control(trimmed)) {
      return std::unexpected(HeaderError::bad_value);
    }
    std::size_t size = name.size() + trimmed.size();
    auto same = out.end();
    for (auto it = out.begin(); it != out.end(); ++it) {
      if (it->first == name) {
        same = it;
      } else {
        size += it->first.size() + it->second.size();
      }
    }
    if (size > header_bytes_limit) {
      return std::unexpected(HeaderError::too_large);
    }
    if (same != out.end()) {
      same->second = std::string(trimmed);
    } else if (out.size() >= header_names_limit) {
      return std::unexpected(HeaderError::too_many);
    } else {
      out.emplace_back(std::move(name), std::string(trimmed));
    }
  }
  return out;
}

std::expected<std::optional<remote::Bytes>, std::string> request_body(const json::object& message) {
  const json::value* body = message.if_contains("b");
  if (body == nullptr || body->is_null()) {
    return std::optional<remote::Bytes>();
  }
  const std::string text =
      body->is_string() ? std::string(body->get_string()) : base::to_json_text(*body);
  if (body->is_string() && exactly_true(message, "b64")) {
    auto decoded = base::base64_decode(text);
    if (!decoded) {
      return std::unexpected("The body is not valid base64.");
    }
    return std::optional<remote::Bytes>(std::move(*decoded));
  }
  return std::optional<remote::Bytes>(remote::Bytes(text.begin(), text.end()));
}

} // namespace lanternix::core
