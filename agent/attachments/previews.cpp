/*
 * Turns workbooks and text files into the text blocks the model reads. `workbook_csv_text` writes
 * the sheets one after another into a single `PreviewText`, and `decode_text_attachment` brings
 * text of several encodings to UTF-8. Both results end in `attachment_text_block`, which cuts to
 * the character limit and wraps the text in an attachment element. Failures carry a message for
 * the user in the current language.
 */
#include "agent/attachments/previews.hpp"

#include "agent/attachments/workbook.hpp"
#include "agent/lang.hpp"
#include "base/utf8.hpp"

#include <fmt/format.h>
#include <memory>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

namespace lanternix::agent::attachments {

namespace {

// Lets `unique_ptr` close the converter on every return path of `decode_strict`.
struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};

// The bytes in `encoding` as UTF-8; nothing when any sequence is malformed.
std::optional<std::string> decode_strict(const char* encoding, std::string_view bytes) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> converter(ucnv_open(encoding, &status));
  if (U_FAILURE(status)) {
    return std::nullopt;
  }
  // By default ICU puts a substitute character in place of malformed input; the stop callback
  // makes it an error instead. A failure here is caught by the check after the conversion, since
  // ICU calls do nothing once `status` holds an error.
  ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                      &status);
  std::u16string wide(bytes.size() + 1, u'\0');
  const int32_t length =
      ucnv_toUChars(converter.get(), wide.data(), static_cast<int32_t>(wide.size()), bytes.data(),
                    static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) {
    return std::nullopt;
  }
  // A UTF-16 unit takes at most three bytes in UTF-8, and a surrogate pair four for its two units.
  // A single "中" thus gets 4 bytes, uses 3 and leaves one for the terminator.
  std::string utf8(static_cast<std::size_t>(length) * 3 + 1, '\0');
  int32_t written = 0;
  u_strToUTF8(utf8.data(), static_cast<int32_t>(utf8.size()), &written, wide.data(), length,
              &status);
  if (U_FAILURE(status)) {
    return std::nullopt;
  }
  utf8.resize(static_cast<std::size_t>(written));
  return utf8;
}

} // namespace

AttachmentError unreadable_format(std::string_view name) {
  return {fmt::format(
      fmt::runtime(pick("{} 不是能读的格式：支持图片、PDF、Excel / CSV 和文本文件",
                        "{} isn't a format the Agent can read: images, PDF, Excel / CSV and text "
                        "files work")),
      name)};
}

std::expected<PreviewText, AttachmentError> workbook_csv_text(std::string_view name,
                                                              std::string_view bytes,
                                                              std::uint64_t row_cap,
                                                              std::uint64_t keep_chars) {
  auto workbook = open_workbook(bytes);
  if (!workbook) {
    return std::unexpected(AttachmentError{fmt::format(
        fmt::runtime(pick("{} 读不出来：{}", "Couldn't read {}: {}")), name, workbook.error())});
  }
  // One `PreviewText` serves all sheets, so `keep_chars` limits the workbook as a whole and not
  // each sheet.
  PreviewText text(keep_chars);
  const auto names = (*workbook)->sheet_names();
  std::optional<std::string> first_failure;
  bool any_read = false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Field texts past what any preview keeps are only measured, never stored.
    SheetCells cells(row_cap, 2 * keep_chars * 4 + 4096);
    auto read = (*workbook)->read_sheet(i, cells);
    if (!read) {
      // A sheet that fails is skipped. Its error is reported only if no other sheet can be read,
      // and then the first one counts.
      if (!first_failure) {
        first_failure = read.error();
      }
      continue;
    }
    any_read = true;
    cells.write(names[i], text);
    // Checked after a sheet is written, so the sheet that crosses the limit is still included in
    // full and only later ones are left unread.
    if (text.bytes() > workbook_text_stop_bytes) {
      break;
    }
  }
  if (!any_read && first_failure) {
    // Not one sheet could be read: saying so beats an empty preview that looks like success.
    return std::unexpected(AttachmentError{fmt::format(
        fmt::runtime(pick("{} 读不出来：{}", "Couldn't read {}: {}")), name, *first_failure)});
  }
  return text;
}

std::expected<std::string, AttachmentError> decode_text_attachment(std::string_view name,
                                                                   std::string_view bytes) {
  std::string_view rest = bytes;
  if (rest.size() > 2 && rest.starts_with("\xEF\xBB\xBF")) {
    rest.remove_prefix(3);
  }
  if (base::is_utf8(rest)) {
    // A zero byte is valid UTF-8 but marks binary data. UTF-16 text without a byte-order mark
    // often ends up here too: "A" is then the bytes 41 00.
    if (rest.find('\0') != std::string_view::npos) {
      return std::unexpected(unreadable_format(name));
    }
    return std::string(rest);
  }
  // Bytes that are neither UTF-8 nor marked as UTF-16 are tried as GBK, and the strict decoding
  // refuses them if they don't fit.
  const char* encoding = "GBK";
  if (rest.starts_with("\xEF\xBB\xBF")) {
    encoding = "UTF-8";
    rest.remove_prefix(3);
  } else if (rest.starts_with("\xFF\xFE")) {
    encoding = "UTF-16LE";
    // The encoding name already fixes the byte order, so a mark left in place would be decoded as
    // a character of the text.
    rest.remove_prefix(2);
  } else if (rest.starts_with("\xFE\xFF")) {
    encoding = "UTF-16BE";
    rest.remove_prefix(2);
  }
  auto decoded = decode_strict(encoding, rest);
  if (!decoded || decoded->find('\0') != std::string::npos) {
    return std::unexpected(unreadable_format(name));
  }
  return std::move(*decoded);
}

boost::json::object attachment_text_block(std::string_view name, std::string_view kind,
                                          std::uint64_t bytes, const PreviewText& text,
                                          std::uint64_t char_limit) {
  // Cuts once more, because `text` may have been gathered with a larger limit than `char_limit`.
  PreviewText kept(char_limit);
  kept.append(text.kept());
  std::string note;
  // `chars()` counts the dropped characters as well, so the note can give the total; a text of
  // exactly `char_limit` characters gets no note.
  if (text.chars() > char_limit) {
    note = fmt::format("\n[truncated: the first {} of {} characters]", char_limit, text.chars());
  }
  std::string shown_name(name);
  for (char& c : shown_name) {
    // A double quote would end the name attribute early, so `a"b.csv` is shown as `a'b.csv`.
    if (c == '"') {
      c = '\'';
    }
  }
  return boost::json::object{
      {"type", "text"},
      {"text", fmt::format("<attachment name=\"{}\" kind=\"{}\" bytes=\"{}\">\n{}{}\n</attachment>",
                           shown_name, kind, bytes, kept.kept(), note)}};
}

// Puts plain text through a `PreviewText` first, so that it is counted and cut by the same rules
// as a workbook.
boost::json::object attachment_text_block(std::string_view name, std::string_view kind,
                                          std::uint64_t bytes, std::string_view text,
                                          std::uint64_t char_limit) {
  PreviewText whole(char_limit);
  whole.append(text);
  return attachment_text_block(name, kind, bytes, whole, char_limit);
}

} // namespace lanternix::agent::attachments
