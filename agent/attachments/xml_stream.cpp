#include "agent/attachments/xml_stream.hpp"

#include "agent/attachments/zip_archive.hpp"

#include <expat.h>
#include <fmt/format.h>

namespace lanternix::agent::attachments {

namespace {

XML_Parser as_parser(void* p) {
  return static_cast<XML_Parser>(p);
}

void XMLCALL on_start(void* user, const XML_Char* name, const XML_Char** attrs) {
  static_cast<XmlHandler*>(user)->start(xml_local(name), attrs);
}
void XMLCALL on_end(void* user, const XML_Char* name) {
  static_cast<XmlHandler*>(user)->end(xml_local(name));
}
void XMLCALL on_text(void* user, const XML_Char* text, int length) {
  static_cast<XmlHandler*>(user)->text(std::string_view(text, static_cast<std::size_t>(length)));
}

} // namespace

std::string_view xml_local(std::string_view name) {
  const auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

const char* xml_attr(const char** attrs, std::string_view name) {
  for (; attrs && attrs[0]; attrs += 2) {
    if (xml_local(attrs[0]) == name) {
      return attrs[1];
    }
  }
  return nullptr;
}

XmlStream::XmlStream(XmlHandler& handler) : parser_(XML_ParserCreate("UTF-8")) {
  XML_SetUserData(as_parser(parser_), &handler);
  XML_SetElementHandler(as_parser(parser_), on_start, on_end);
  XML_SetCharacterDataHandler(as_parser(parser_), on_text);
}

XmlStream::~XmlStream() {
  XML_ParserFree(as_parser(parser_));
}

bool XmlStream::feed(std::string_view piece) {
  if (stopped_) {
    return true;
  }
  const auto status =
      XML_Parse(as_parser(parser_), piece.data(), static_cast<int>(piece.size()), XML_FALSE);
  return status != XML_STATUS_ERROR || stopped_;
}

bool XmlStream::finish() {
  if (stopped_) {
    return true;
  }
  return XML_Parse(as_parser(parser_), "", 0, XML_TRUE) != XML_STATUS_ERROR;
}

void XmlStream::stop() {
  stopped_ = true;
  XML_StopParser(as_parser(parser_), XML_FALSE);
}

std::string XmlStream::error() const {
  return fmt::format("{} at line {}", XML_ErrorString(XML_GetErrorCode(as_parser(parser_))),
                     XML_GetCurrentLineNumber(as_parser(parser_)));
}

std::expected<void, std::string> parse_member(ZipArchive& zip, const std::string& member,
                                              XmlHandler& handler) {
  XmlStream stream(handler);
  bool bad = false;
  auto read = zip.read(member, [&](std::string_view piece) {
    if (!stream.feed(piece)) {
      bad = true;
      return false;
    }
    return !stream.stopped();
  });
  if (!read) {
    return std::unexpected(read.error());
  }
  if (bad || !stream.finish()) {
    return std::unexpected(fmt::format("Deserializer error: {}: {}", member, stream.error()));
  }
  return {};
}

} // namespace lanternix::agent::attachments
