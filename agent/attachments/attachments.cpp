/*
 * Turns the attachments of a message into content blocks for the model and a matching list of
 * facts about the files. An element is decoded from strict base64, held against the size limits,
 * sorted by `detect_kind` and then packed directly, or through the preview helpers for workbooks
 * and text. Blocks and infos are pushed in the same loop pass, so equal indexes describe the same
 * file. A failure returns at once and drops what was gathered before it.
 */
#include "agent/attachments/attachments.hpp"

#include "agent/lang.hpp"
#include "base/ascii.hpp"
#include "base/base64.hpp"
#include "base/text.hpp"

#include <array>
#include <boost/json/object.hpp>
#include <fmt/format.h>

namespace lanternix::agent::attachments {

namespace json = boost::json;

namespace {

enum class Kind { image, pdf, spreadsheet, text, refused };

// `media_type` is filled for pictures and PDFs only; the other kinds leave it empty and their
// packing doesn't read it.
struct Detected {
  Kind kind;
  std::string media_type;
};

// `mime` must already be in lower case, since its prefix is compared as it stands. Signatures are
// tried before the name, so a PNG called report.xlsx is still an image.
Detected detect_kind(std::string_view bytes, std::string_view name, std::string_view mime) {
  if (bytes.size() >= 4 && bytes.starts_with("\x89PNG")) {
    return {Kind::image, "image/png"};
  }
  if (bytes.size() >= 3 && bytes.starts_with("\xFF\xD8\xFF")) {
    return {Kind::image, "image/jpeg"};
  }
  if (bytes.size() >= 4 && bytes.starts_with("GIF8")) {
    return {Kind::image, "image/gif"};
  }
  // RIFF also opens WAV and AVI files, so bytes 8 to 11 must read WEBP. The size test has to come
  // first: `substr(8, 4)` throws on fewer than 8 bytes.
  if (bytes.size() >= 13 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") {
    return {Kind::image, "image/webp"};
  }
  if (bytes.size() >= 4 && bytes.starts_with("%PDF")) {
    return {Kind::pdf, "application/pdf"};
  }
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string extension = base::ascii_lower(name.substr(dot + 1));
    for (const char* workbook : {"xls", "xlsx", "xlsm", "xlsb", "ods"}) {
      if (extension == workbook) {
        return {Kind::spreadsheet, ""};
      }
    }
  }
  // An SVG reported as image/svg+xml is refused here, while the same file with an empty media type
  // goes on as text.
  if (mime.starts_with("image/")) {
    return {Kind::refused, ""};
  }
  return {Kind::text, ""};
}

// Null for a null object, a missing key or a value that isn't a string, so callers can pass on an
// element of the wrong type unchecked. The result points into the request value and is valid only
// as long as that is.
const json::string* string_member(const json::object* object, std::string_view key) {
  if (!object) {
    return nullptr;
  }
  const auto* found = object->if_contains(key);
  return found ? found->if_string() : nullptr;
}

// The format is picked at run time, hence `fmt::runtime`; a message without "{}" simply ignores
// `name`.
AttachmentError refused(std::string_view zh, std::string_view en, std::string_view name = {}) {
  return {fmt::format(fmt::runtime(pick(zh, en)), name)};
}

} // namespace

std::optional<std::string> strict_base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::size_t padding = 0;
  if (text.ends_with("==")) {
    padding = 2;
  } else if (text.ends_with('=')) {
    padding = 1;
  }
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // -1 marks characters outside the alphabet, because 0 is already the value of 'A'.
  std::array<int, 256> value{};
  value.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    value[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  }
  // At most two "=" are cut off, so "====" leaves "==" in the body and fails the alphabet check.
  // With padding present the body therefore has at least two characters when `back()` is called.
  const std::string_view body = text.substr(0, text.size() - padding);
  for (const char c : body) {
    if (value[static_cast<unsigned char>(c)] < 0) {
      return std::nullopt;
    }
  }
  if (padding > 0) {
    // The bits of the last character that fall outside the bytes must be zero.
    const int last = value[static_cast<unsigned char>(body.back())];
    if ((padding == 2 && (last & 0x0F) != 0) || (padding == 1 && (last & 0x03) != 0)) {
      return std::nullopt;
    }
  }
  auto decoded = base::base64_decode(text);
  if (!decoded) {
    return std::nullopt;
  }
  return std::string(decoded->begin(), decoded->end());
}

std::expected<AttachmentBatch, AttachmentError> read_attachments(const json::value& value) {
  AttachmentBatch batch;
  const auto* list = value.if_array();
  // A value that isn't an array counts as no attachments rather than as an error.
  if (!list || list->empty()) {
    return batch;
  }
  if (list->size() > max_attachments) {
    return std::unexpected(AttachmentError{fmt::format(
        fmt::runtime(pick("一条消息最多 {} 个附件", "At most {} attachments per message")),
        max_attachments)});
  }
  std::uint64_t total = 0;
  for (const auto& element : *list) {
    const auto* object = element.if_object();
    const auto* given_name = string_member(object, "name");
    const std::string name =
        given_name && !given_name->empty() ? std::string(*given_name) : "attachment";
    const auto* given_mime = string_member(object, "mime");
    const std::string mime = base::ascii_lower(given_mime ? std::string_view(*given_mime) : "");
    const auto* data = string_member(object, "data");
    if (!data) {
      return std::unexpected(AttachmentError{"attachment without data"});
    }
    std::string_view encoded = *data;
    // Accepts a data URL as well as bare base64: in "data:image/png;base64,iVBO" the marker is at
    // 14, so 22 characters go.
    if (const auto head = encoded.find(";base64,"); head != std::string_view::npos) {
      encoded.remove_prefix(head + 8);
    }
    auto bytes = strict_base64_decode(base::trim(encoded));
    if (!bytes) {
      return std::unexpected(refused("附件 {} 读取失败", "Couldn't read the attachment {}", name));
    }
    if (bytes->size() > max_attachment_bytes) {
      return std::unexpected(refused("{} 太大了（单个附件最多 20 MB）",
                                     "{} is too large (20 MB per attachment)", name));
    }
    // The sum is of decoded sizes, so files of 20 MiB and 13 MiB fail together though each passes
    // alone.
    total += bytes->size();
    if (total > max_message_attachment_bytes) {
      return std::unexpected(refused("附件加起来太大了（一条消息最多 32 MB）",
                                     "The attachments are too large together (32 MB per message)"));
    }
    const Detected detected = detect_kind(*bytes, name, mime);
    std::string kind_name;
    switch (detected.kind) {
    case Kind::refused:
      return std::unexpected(unreadable_format(name));
    case Kind::image:
      kind_name = "image";
      batch.blocks.push_back(
          json::object{{"type", "image"},
                       {"source", json::object{{"type", "base64"},
                                               {"media_type", detected.media_type},
                                               {"data", base::base64_encode(*bytes)}}}});
      break;
    case Kind::pdf:
      kind_name = "pdf";
      batch.blocks.push_back(
          json::object{{"type", "document"},
                       {"source", json::object{{"type", "base64"},
                                               {"media_type", detected.media_type},
                                               {"data", base::base64_encode(*bytes)}}},
                       {"title", name}});
      break;
    case Kind::spreadsheet: {
      kind_name = "sheet";
      auto text = workbook_csv_text(name, *bytes);
      if (!text) {
        return std::unexpected(text.error());
      }
      batch.blocks.push_back(attachment_text_block(name, "spreadsheet", bytes->size(), *text));
      break;
    }
    case Kind::text: {
      kind_name = "text";
      auto text = decode_text_attachment(name, *bytes);
      if (!text) {
        return std::unexpected(text.error());
      }
      const std::string label = mime.empty() ? "text" : mime;
      batch.blocks.push_back(attachment_text_block(name, label, bytes->size(), *text));
      break;
    }
    }
    // An unsuitable thumbnail is replaced by null and doesn't refuse the attachment.
    const auto* thumb = string_member(object, "thumb");
    const bool keep_thumb =
        thumb && thumb->starts_with("data:image/") && thumb->size() < max_thumb_bytes;
    batch.infos.push_back(
        json::object{{"name", name},
                     {"kind", kind_name},
                     {"size", bytes->size()},
                     {"thumb", keep_thumb ? json::value(*thumb) : json::value(nullptr)}});
  }
  return batch;
}

} // namespace lanternix::agent::attachments
