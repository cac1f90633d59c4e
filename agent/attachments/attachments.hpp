// The files sent with an Agent message: limits, kinds and the content blocks the model reads.
//
// `read_attachments` takes the request's `attachments` value: at most 10 files, 20 MiB each and
// 32 MiB together after strict base64 decoding. Each file's kind comes from its bytes first
// (PNG, JPEG, GIF, WebP, PDF), then from its name's extension (workbooks); the reported media type
// only turns away pictures of other formats; everything else is text. Pictures and PDFs travel as
// base64 blocks encoded anew; workbooks and text as one text block each (previews.hpp). The first
// refusal ends the call with the user's message in the current language; nothing is written
// anywhere.
#pragma once

#include "agent/attachments/previews.hpp"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::agent::attachments {

inline constexpr std::size_t max_attachments = 10;
inline constexpr std::uint64_t max_attachment_bytes = 20'971'520;
inline constexpr std::uint64_t max_message_attachment_bytes = 33'554'432;
inline constexpr std::size_t max_thumb_bytes = 98'304; // a stored thumbnail is shorter

struct AttachmentBatch {
  boost::json::array blocks; // content blocks, in attachment order
  boost::json::array infos;  // {name, kind, size, thumb}, in attachment order
};

std::expected<AttachmentBatch, AttachmentError> read_attachments(const boost::json::value& value);

// Strict standard base64: "=" padding required, no other characters, unused bits zero.
std::optional<std::string> strict_base64_decode(std::string_view text);

} // namespace lanternix::agent::attachments
