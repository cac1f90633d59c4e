// Sealed frames between the two directions of one channel: what opens, what is refused and why,
// and how messages and stream data are cut into frames and put back together.
#include "remote/frames.hpp"
#include "remote/labels.hpp"

#include <gtest/gtest.h>

namespace lanternix::remote {
namespace {

// All the tests seal with this one key, so when a frame is refused the cause is its label, its
// counter or its bytes, not a different key. It is new on each run, so no test can compare with a
// sealed frame written down beforehand.
const SecretKey key = SecretKey::random();

Bytes text_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

TEST(Frames, EveryFrameOutOfTurnOrDirectionIsRefused) {
  // Frames 0, 1, 2 sealed by the tablet; each case hands the host's opener something else after
  // the frames before it opened.
  FrameCipher tablet(key, client_to_host_label);
  const Bytes f0 = tablet.seal(text_bytes("a"));
  const Bytes f1 = tablet.seal(text_bytes("b"));
  (void)tablet.seal(text_bytes("c"));
  // The frame sealed just before was dropped, but it used up counter 2, so this one carries 3. An
  // opener that has taken f0 and f1 waits for 2 and must refuse it.
  const Bytes f3 = tablet.seal(text_bytes("d"));
  FrameCipher reflected(key, host_to_client_label);
  // Same key, same text and same counter 0 as f0. Only the label differs, and that alone must make
  // the tag fail.
  const Bytes wrong_label = reflected.seal(text_bytes("a"));
  Bytes flipped = f0;
  // One bit of the last byte changes; the length and everything before it stay as sealed, so the
  // refusal is for the tag, not for size or order.
  flipped.back() ^= 1;
  struct Case {
    const char* what;
    std::vector<Bytes> before;
    Bytes frame;
    FrameError error;
  };
  const Case cases[] = {
      {"replayed", {f0}, f0, FrameError::out_of_order},
      {"skipped counter", {f0, f1}, f3, FrameError::out_of_order},
      {"older counter", {f0, f1}, f0, FrameError::out_of_order},
      {"host-to-tablet label", {}, wrong_label, FrameError::bad_tag},
      {"altered tag", {}, flipped, FrameError::bad_tag},
      {"23 bytes", {}, Bytes(f0.begin(), f0.begin() + 23), FrameError::short_frame},
      {"empty", {}, Bytes{}, FrameError::short_frame},
  };
  // Each case gets a new opener, whose counter starts at 0 and is moved only by the frames in
  // `before`.
  for (const auto& c : cases) {
    FrameCipher host(key, client_to_host_label);
    for (const auto& frame : c.before) {
      ASSERT_TRUE(host.open(frame).has_value()) << c.what;
    }
    // For "skipped counter" this is 2, after f0 and f1. It must still be 2 after the refusal, or
    // the frame really due next would no longer open.
    const std::uint64_t counter = host.counter();
    auto opened = host.open(c.frame);
    ASSERT_FALSE(opened.has_value()) << c.what;
    EXPECT_EQ(opened.error(), c.error) << c.what;
    EXPECT_EQ(host.counter(), counter) << c.what << ": a refused frame moves nothing";
  }
}

TEST(Frames, AnEmptyPlaintextIsTheSmallestFrame) {
  FrameCipher tablet(key, client_to_host_label);
  FrameCipher host(key, client_to_host_label);
  const Bytes frame = tablet.seal({});
  // With no plaintext the 24 bytes are all overhead, which is why 23 bytes count as a short frame
  // in the test above. The channel id adds 4 more, giving 28.
  EXPECT_EQ(frame.size(), 24u);
  EXPECT_EQ(prefix_channel_id(7, frame).size(), 28u);
  ASSERT_TRUE(host.open(frame).has_value());
  EXPECT_EQ(host.counter(), 1u);
  // This shows that the writer and the reader of the id agree with each other; it does not fix
  // which byte order they use.
  EXPECT_EQ(read_u32(prefix_channel_id(0x01020304, frame)), 0x01020304u);
}

TEST(Frames, MessagesAreCutAtThePartSize) {
  struct Case {
    std::size_t size;
    std::vector<std::pair<unsigned char, std::size_t>> parts; // kind, bytes after the kind
  };
  // Empty text still makes one last part, so the receiver gets a message. A text of exactly the
  // part size stays one part, and twice the size makes two, with no empty part at the end.
  const Case cases[] = {
      {0, {{0, 0}}},
      {frame_part_size, {{0, frame_part_size}}},
      {frame_part_size + 1, {{1, frame_part_size}, {0, 1}}},
      {2 * frame_part_size, {{1, frame_part_size}, {0, frame_part_size}}},
  };
  for (const auto& c : cases) {
    const std::string text(c.size, 'x');
    const auto plains = message_plaintexts(text);
    ASSERT_EQ(plains.size(), c.parts.size()) << c.size;
    PartsBuffer buffer;
    std::optional<std::string> joined;
    for (std::size_t i = 0; i < plains.size(); ++i) {
      EXPECT_EQ(plains[i][0], c.parts[i].first) << c.size;
      EXPECT_EQ(plains[i].size() - 1, c.parts[i].second) << c.size;
      auto added = buffer.add(plains[i]);
      ASSERT_TRUE(added.has_value());
      // Overwritten on every round, so after the loop it holds what the part of kind 0 gave, which
      // must be the whole text.
      joined = *added;
    }
    EXPECT_EQ(joined, text) << c.size;
  }
}

// Sealed straight from the message's text or the stream's data, each relay message is what
// sealing its plaintext and putting the channel id before it gives.
TEST(Frames, WholeMessagesAndStreamDataSealAsTheirPlaintextsWould) {
  const std::string text(2 * frame_part_size + 3, 'x');
  FrameCipher whole(key, host_to_client_label);
  // A second cipher with the same key and label keeps its counter in step with the first. Sealing
  // both forms on one cipher would give them different counters, and the bytes could not match.
  FrameCipher piecewise(key, host_to_client_label);
  const auto sealed = seal_message(whole, 7, text);
  const auto plains = message_plaintexts(text);
  ASSERT_EQ(sealed.size(), plains.size());
  for (std::size_t i = 0; i < plains.size(); ++i) {
    EXPECT_EQ(sealed[i], prefix_channel_id(7, piecewise.seal(plains[i]))) << i;
  }

  struct Case {
    std::size_t size;
    std::vector<std::size_t> chunks;
  };
  // 400000 bytes make two full chunks and a rest of 6784, which holds only while the part size is
  // 196608. Empty data still makes one frame.
  const Case cases[] = {
      {0, {0}},
      {400000, {frame_part_size, frame_part_size, 6784}},
  };
  for (const auto& c : cases) {
    FrameCipher host(key, host_to_client_label);
    FrameCipher tablet(key, host_to_client_label);
    const auto frames = seal_stream_data(host, 3, 9, Bytes(c.size, 0xAB));
    ASSERT_EQ(frames.size(), c.chunks.size()) << c.size;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(read_u32(frames[i]), 3u);
      // The channel id stands in clear before the sealed frame, so its 4 bytes are skipped before
      // opening.
      const auto plain = tablet.open(ByteView(frames[i]).subspan(4));
      ASSERT_TRUE(plain.has_value()) << c.size;
      EXPECT_EQ((*plain)[0], kind_stream_data);
      EXPECT_EQ(read_u32(ByteView(*plain).subspan(1)), 9u);
      // The 5 bytes are the kind and the 4-byte stream id before the data.
      EXPECT_EQ(plain->size() - 5, c.chunks[i]) << c.size;
    }
  }
}

TEST(Frames, AMessageOfMoreThan4096PartsIsRefused) {
  const Bytes more{kind_more_parts, 'p'};
  const Bytes last{kind_last_part, 'p'};
  PartsBuffer accepted;
  // Runs one time less than the limit, so the last part added below is exactly number 4096. Each
  // part carries one byte, so the joined text is as long as the limit.
  for (std::size_t i = 0; i + 1 < message_parts_limit; ++i) {
    ASSERT_TRUE(accepted.add(more).has_value());
  }
  auto joined = accepted.add(last);
  ASSERT_TRUE(joined.has_value() && joined->has_value());
  EXPECT_EQ((*joined)->size(), message_parts_limit);

  PartsBuffer refused;
  // Fills the buffer to the limit without ending the message. These parts are all taken; only the
  // one after them is refused.
  for (std::size_t i = 0; i < message_parts_limit; ++i) {
    ASSERT_TRUE(refused.add(more).has_value());
  }
  EXPECT_FALSE(refused.add(last).has_value());
  // Emptied: the next message starts afresh.
  auto next = refused.add(last);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(**next, "p");
}

} // namespace
} // namespace lanternix::remote
