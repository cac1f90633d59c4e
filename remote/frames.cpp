/*
 * Turns messages and stream data into sealed AES-256-GCM frames and back. Sending cuts the data
 * into pieces and passes each to `seal_for_relay`, which lays channel id, counter, ciphertext and
 * tag into one buffer. Receiving needs `open` called in the order the frames were sealed, and
 * `PartsBuffer` then joins the message parts. Sealing and opening advance the same `counter_`, so
 * one cipher object must serve one direction in one role.
 */
#include "remote/frames.hpp"

#include "remote/fault.hpp"

#include <array>
#include <openssl/evp.h>

namespace lanternix::remote {

namespace {

using Nonce = std::array<unsigned char, 12>;

// The first four bytes stay zero and the counter fills the other eight, so counter 258 gives ten
// zero bytes, then 01 02.
Nonce nonce_of(std::uint64_t counter) {
  Nonce nonce{};
  for (int i = 0; i < 8; ++i) {
    nonce[4 + i] = static_cast<unsigned char>(counter >> (56 - 8 * i));
  }
  return nonce;
}

// OpenSSL takes lengths as `int`; a larger size would turn negative or be cut short in the cast,
// so it stops the process instead.
int int_size(std::size_t size) {
  // Frames are capped far below this by the relay's 16 MiB message limit.
  if (size > static_cast<std::size_t>(INT32_MAX)) {
    platform_fault("a frame larger than 2 GiB");
  }
  return static_cast<int>(size);
}

// Calls `part(at, size, last)` for each piece of `total` bytes cut at `frame_part_size`; nothing
// still gives one empty piece.
template <typename Part> void for_each_part(std::size_t total, Part&& part) {
  std::size_t at = 0;
  // The test comes after the body so that a total of 0 still makes one call, with `last` true. A
  // total of 400000 gives pieces of 196608, 196608 and 6784; an exact multiple ends on a full
  // piece, with no empty one after it.
  do {
    const std::size_t size = std::min(frame_part_size, total - at);
    part(at, size, at + size == total);
    at += size;
  } while (at < total);
}

} // namespace

std::string_view frame_error_text(FrameError error) {
  switch (error) {
  case FrameError::short_frame:
    return "short frame";
  case FrameError::out_of_order:
    return "out-of-order frame";
  case FrameError::bad_tag:
    break;
  }
  return "bad tag";
}

// Two contexts keyed once: sealing and opening only set the nonce per frame.
struct FrameCipher::Context {
  EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* open = EVP_CIPHER_CTX_new();
  ~Context() {
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(open);
  }
};

FrameCipher::FrameCipher(const SecretKey& key, std::string_view label)
    : context_(std::make_unique<Context>()), label_(label) {
  // The key is set here with no nonce. GCM's default nonce length is 12 bytes, which is what
  // `nonce_of` returns, so no length has to be set.
  if (context_->seal == nullptr || context_->open == nullptr ||
      EVP_EncryptInit_ex(context_->seal, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(context_->open, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1) {
    platform_fault("AES-256-GCM is not available");
  }
}

FrameCipher::~FrameCipher() = default;

Bytes FrameCipher::seal(ByteView plaintext) {
  Bytes out(frame_counter_size + plaintext.size() + frame_tag_size);
  seal_to(out.data(), {}, plaintext);
  return out;
}

Bytes FrameCipher::seal_for_relay(std::uint32_t cid, ByteView head, ByteView body) {
  Bytes out(4 + frame_counter_size + head.size() + body.size() + frame_tag_size);
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<unsigned char>(cid >> (24 - 8 * i));
  }
  seal_to(out.data() + 4, head, body);
  return out;
}

void FrameCipher::seal_to(unsigned char* out, ByteView head, ByteView body) {
  // The counter moves on before anything is encrypted, so no later call on this object can pick
  // the same nonce; a repeated nonce under one key would break GCM.
  const std::uint64_t counter = counter_++;
  const Nonce nonce = nonce_of(counter);
  // Only the counter half of the nonce travels; the receiver puts the four zero bytes back itself.
  std::copy_n(nonce.begin() + 4, frame_counter_size, out);
  unsigned char* cipher = out + frame_counter_size;
  auto* ctx = context_->seal;
  int written = 0;
  // Stays 0, as GCM has no padding to flush: the final call only completes the tag, which is then
  // written right behind the ciphertext.
  int extra = 0;
  const auto* aad = reinterpret_cast<const unsigned char*>(label_.data());
  // GCM takes the plaintext in pieces of any length; the two pieces seal as one.
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx, nullptr, &written, aad, int_size(label_.size())) != 1 ||
      (!head.empty() &&
       EVP_EncryptUpdate(ctx, cipher, &written, head.data(), int_size(head.size())) != 1) ||
      (!body.empty() && EVP_EncryptUpdate(ctx, cipher + head.size(), &written, body.data(),
                                          int_size(body.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx, cipher + head.size() + body.size(), &extra) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, frame_tag_size,
                          cipher + head.size() + body.size()) != 1) {
    platform_fault("AES-256-GCM sealing failed");
  }
}

std::expected<Bytes, FrameError> FrameCipher::open(ByteView frame) {
  // This comes first because `read_u64` and the size subtraction below both rely on it. A frame of
  // exactly 24 bytes passes and carries an empty plaintext.
  if (frame.size() < frame_counter_size + frame_tag_size) {
    return std::unexpected(FrameError::short_frame);
  }
  if (read_u64(frame) != counter_) {
    return std::unexpected(FrameError::out_of_order);
  }
  const Nonce nonce = nonce_of(counter_);
  const std::size_t size = frame.size() - frame_counter_size - frame_tag_size;
  Bytes plain(size);
  auto* ctx = context_->open;
  int written = 0;
  int extra = 0;
  // The tag is copied out because the OpenSSL control call takes a pointer to non-const data,
  // while the frame is read-only.
  std::array<unsigned char, frame_tag_size> tag{};
  std::copy_n(frame.data() + frame_counter_size + size, frame_tag_size, tag.begin());
  const auto* aad = reinterpret_cast<const unsigned char*>(label_.data());
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx, nullptr, &written, aad, int_size(label_.size())) != 1 ||
      EVP_DecryptUpdate(ctx, plain.data(), &written, frame.data() + frame_counter_size,
                        int_size(size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, frame_tag_size, tag.data()) != 1) {
    platform_fault("AES-256-GCM opening failed");
  }
  // The tag is compared inside OpenSSL in constant time.
  if (EVP_DecryptFinal_ex(ctx, plain.data() + written, &extra) != 1) {
    // `plain` already holds decrypted but unproven bytes here, so it is dropped and only the error
    // leaves.
    return std::unexpected(FrameError::bad_tag);
  }
  // Moves on only after the tag matched; a forged frame therefore cannot use up the number that
  // the genuine one needs.
  ++counter_;
  return plain;
}

Bytes prefix_channel_id(std::uint32_t cid, ByteView frame) {
  Bytes out;
  out.reserve(4 + frame.size());
  append_u32(out, cid);
  out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

// Reads four bytes without looking at the size, so the caller must have checked that they are
// there.
std::uint32_t read_u32(ByteView bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value = (value << 8) | bytes[i];
  }
  return value;
}

// Needs at least eight bytes, likewise unchecked.
std::uint64_t read_u64(ByteView bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    value = (value << 8) | bytes[i];
  }
  return value;
}

void append_u32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<unsigned char>(value >> shift));
  }
}

std::vector<Bytes> message_plaintexts(std::string_view text) {
  std::vector<Bytes> out;
  for_each_part(text.size(), [&](std::size_t at, std::size_t size, bool last) {
    Bytes plain;
    // One byte more than the piece, for the kind in front of it.
    plain.reserve(1 + size);
    plain.push_back(last ? kind_last_part : kind_more_parts);
    plain.insert(plain.end(), text.begin() + at, text.begin() + at + size);
    out.push_back(std::move(plain));
  });
  return out;
}

std::vector<Bytes> seal_message(FrameCipher& cipher, std::uint32_t cid, std::string_view text) {
  const ByteView bytes(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::vector<Bytes> out;
  // Enough for every piece: the division rounds down and the extra one covers the remainder, or
  // the single frame of an empty text.
  out.reserve(text.size() / frame_part_size + 1);
  for_each_part(text.size(), [&](std::size_t at, std::size_t size, bool last) {
    const unsigned char kind = last ? kind_last_part : kind_more_parts;
    out.push_back(cipher.seal_for_relay(cid, ByteView(&kind, 1), bytes.subspan(at, size)));
  });
  return out;
}

std::vector<Bytes> seal_stream_data(FrameCipher& cipher, std::uint32_t cid, std::uint32_t sid,
                                    ByteView data) {
  // These five bytes, kind and stream id, are repeated at the front of each frame, so a receiver
  // can place every piece by itself. Nothing marks the last piece, which is why the callback
  // ignores that flag.
  Bytes head{kind_stream_data};
  append_u32(head, sid);
  std::vector<Bytes> out;
  out.reserve(data.size() / frame_part_size + 1);
  for_each_part(data.size(), [&](std::size_t at, std::size_t size, bool) {
    out.push_back(cipher.seal_for_relay(cid, head, data.subspan(at, size)));
  });
  return out;
}

std::expected<std::optional<std::string>, PartsBuffer::TooLarge> PartsBuffer::add(Bytes plaintext) {
  // The limit is tested before the kind is read, so with 4096 parts held even a closing part is
  // refused.
  if (parts_.size() >= message_parts_limit) {
    parts_.clear();
    return std::unexpected(TooLarge{});
  }
  // Needs a plaintext of at least one byte. Any kind other than 0 counts as more to come, so
  // stream data must be sorted out before this call.
  const bool last = plaintext.front() == kind_last_part;
  parts_.push_back(std::move(plaintext));
  if (!last) {
    return std::optional<std::string>();
  }
  std::size_t total = 0;
  for (const auto& part : parts_) {
    total += part.size() - 1;
  }
  std::string joined;
  // Sizes the string without zeroing it first. The returned length must equal the bytes copied,
  // which holds because both loops leave out each part's kind byte.
  joined.resize_and_overwrite(total, [&](char* at, std::size_t) {
    for (const auto& part : parts_) {
      at = std::copy(part.begin() + 1, part.end(), at);
    }
    return total;
  });
  parts_.clear();
  return std::optional<std::string>(std::move(joined));
}

Bytes PartsBuffer::take_first() {
  Bytes first = parts_.empty() ? Bytes() : std::move(parts_.front());
  parts_.clear();
  return first;
}

} // namespace lanternix::remote
