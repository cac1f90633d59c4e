// The text the model reads for a workbook or a text file attached to a message.
//
// `workbook_csv_text` renders every sheet as CSV under a header line, at most `row_cap` rows a
// sheet, and reads no further sheet once the text passes 800,000 bytes. `decode_text_attachment`
// takes UTF-8 (a byte-order mark dropped), or UTF-16 with its mark, or else GBK, and refuses bytes
// that do not decode or hold U+0000. `attachment_text_block` wraps either in an <attachment>
// element cut to a character limit with a note on what was left out. These texts are English:
// only the model reads them. Refusals carry the user's message in the current language.
#pragma once

#include "agent/attachments/sheet_text.hpp"

#include <boost/json/object.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace lanternix::agent::attachments {

inline constexpr std::uint64_t sheet_row_cap = 5'000;
inline constexpr std::uint64_t attachment_char_limit = 200'000;
inline constexpr std::uint64_t workbook_text_stop_bytes = 800'000;

// A refusal of an attachment; always the request's "bad_request".
struct AttachmentError {
  std::string message;
};

// "{name} isn't a format the Agent can read: …" in the current language.
AttachmentError unreadable_format(std::string_view name);

// The CSV of the whole workbook. The text keeps at least `keep_chars` characters and counts the
// rest exactly.
std::expected<PreviewText, AttachmentError>
workbook_csv_text(std::string_view name, std::string_view bytes, std::uint64_t row_cap = sheet_row_cap,
                  std::uint64_t keep_chars = attachment_char_limit);

std::expected<std::string, AttachmentError> decode_text_attachment(std::string_view name,
                                                                   std::string_view bytes);

// {"type":"text","text":"<attachment name=… kind=… bytes=…>\n…\n</attachment>"}
boost::json::object attachment_text_block(std::string_view name, std::string_view kind,
                                          std::uint64_t bytes, const PreviewText& text,
                                          std::uint64_t char_limit = attachment_char_limit);
boost::json::object attachment_text_block(std::string_view name, std::string_view kind,
                                          std::uint64_t bytes, std::string_view text,
                                          std::uint64_t char_limit = attachment_char_limit);

} // namespace lanternix::agent::attachments
