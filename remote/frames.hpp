// Sealed channel frames and what they carry, the same on the computer and on the tablet.
//
// A frame is counter (8 bytes big-endian) ‖ AES-256-GCM ciphertext ‖ 16-byte tag, sealed with the
// direction's key, the nonce 00 00 00 00 ‖ counter and the direction's 3-byte label as associated
// data, so a frame replayed, skipped, reordered or reflected back to its sender does not open.
// Each direction counts from 0 after every handshake and a counter is never used twice: a
// `FrameCipher` only moves forward, and opening accepts exactly the next counter, no window.
//
// Inside a frame the first byte says what follows: 0 the last (or only) part of a JSON message,
// 1 a part with more after it, 2 a stream id (4 bytes big-endian) and stream data. Parts and
// stream data are cut at 196608 bytes; a message of more than 4096 parts is refused, which
// bounds what one channel may make the receiver hold.
#pragma once

#include "remote/b64url.hpp"
#include "remote/p256.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::remote {

// ---- sealing and opening ----

inline constexpr std::size_t frame_counter_size = 8;
inline constexpr std::size_t frame_tag_size = 16;

enum class FrameError { short_frame, out_of_order, bad_tag };
// "short frame", "out-of-order frame", "bad tag": for tests and the tablet's texts; the host
// never sends or logs which one it was.
std::string_view frame_error_text(FrameError error);

// One direction of a channel. Not thread-safe: the channel's crypto lock guards it.
class FrameCipher {
public:
  FrameCipher(const SecretKey& key, std::string_view label);
  ~FrameCipher();
  FrameCipher(const FrameCipher&) = delete;
  FrameCipher& operator=(const FrameCipher&) = delete;

  // Takes the next counter.
  Bytes seal(ByteView plaintext);
  // The binary relay message (channel id ‖ frame) whose plaintext is `head` ‖ `body`, sealed in
  // one block of its full size straight from both: nothing is copied into a plaintext first.
  Bytes seal_for_relay(std::uint32_t cid, ByteView head, ByteView body);
  // `frame` is counter ‖ ciphertext ‖ tag; the counter must be the next one. On success the
  // next one is one more; on failure nothing changes.
  std::expected<Bytes, FrameError> open(ByteView frame);

  std::uint64_t counter() const { return counter_; }

private:
  // counter ‖ ciphertext ‖ tag of `head` ‖ `body` at `out`, which has room for all of it.
  void seal_to(unsigned char* out, ByteView head, ByteView body);

  struct Context;
  std::unique_ptr<Context> context_;
  std::string label_;
  std::uint64_t counter_ = 0;
};

// 4-byte big-endian channel id ‖ frame: the binary relay message.
Bytes prefix_channel_id(std::uint32_t cid, ByteView frame);

// ---- plaintext kinds ----

inline constexpr unsigned char kind_last_part = 0;
inline constexpr unsigned char kind_more_parts = 1;
inline constexpr unsigned char kind_stream_data = 2;
inline constexpr std::size_t frame_part_size = 196608;
inline constexpr std::size_t message_parts_limit = 4096;

// The plaintexts of one JSON message: one of kind 0 up to `frame_part_size` bytes, else kind-1
// parts and a kind-0 last one.
std::vector<Bytes> message_plaintexts(std::string_view text);

// ---- sealing whole messages ----

// The binary relay messages of one JSON message's text, cut as `message_plaintexts` cuts it, and
// of a stream's data in kind-2 frames (empty data still gives one frame); each sealed in turn
// with `seal_for_relay`, so a large answer is read once, from its own buffer, as it is sealed.
std::vector<Bytes> seal_message(FrameCipher& cipher, std::uint32_t cid, std::string_view text);
std::vector<Bytes> seal_stream_data(FrameCipher& cipher, std::uint32_t cid, std::uint32_t sid,
                                    ByteView data);

// Big-endian reads and writes of the frame fields.
std::uint32_t read_u32(ByteView bytes);
std::uint64_t read_u64(ByteView bytes);
void append_u32(Bytes& out, std::uint32_t value);

// The parts of the message in progress. `add` takes an opened plaintext of kind 0 or 1 as it is
// (kept, not copied) and answers the joined text at a last part, none while more are to come, or
// `too_large` (the buffer is emptied) at part 4097. The parts are joined once, into a text of
// their exact size.
class PartsBuffer {
public:
  struct TooLarge {};
  std::expected<std::optional<std::string>, TooLarge> add(Bytes plaintext);
  void clear() { parts_.clear(); }
  // Empties the buffer and answers the first part it held, empty when it held none.
  Bytes take_first();

private:
  std::vector<Bytes> parts_;
};

} // namespace lanternix::remote
