/*
 * Drives expat over a document that arrives in pieces and forwards its callbacks to an XmlHandler.
 * parse_member joins the two sides: ZipArchive::read pushes unpacked chunks into feed, expat calls
 * the callbacks below, and these get the stream back from the user pointer. A parse can be ended
 * early in two ways that expat reports alike, as an error status: stop sets stopped_ and counts as
 * success, while refuse leaves stopped_ false and records a reason that error later reports.
 */
#include "agent/attachments/xml_stream.hpp"

#include "agent/attachments/zip_archive.hpp"

#include <expat.h>
#include <fmt/format.h>

namespace lanternix::agent::attachments {

namespace {

XML_Parser as_parser(void* p) {
  return static_cast<XML_Parser>(p);
}

XmlStream& stream_of(void* user) {
  return *static_cast<XmlStream*>(user);
}

void XMLCALL on_start(void* user, const XML_Char* name, const XML_Char** attrs) {
  XmlStream& stream = stream_of(user);
  stream.handler().start(xml_local(name), attrs);
  if (!stream.handler().wants_more()) {
    // For an empty element expat still delivers the end callback after a stop in its start
    // callback, so a handler must expect that one call after wants_more said no.
    stream.stop();
  }
}
void XMLCALL on_end(void* user, const XML_Char* name) {
  stream_of(user).handler().end(xml_local(name));
}
void XMLCALL on_text(void* user, const XML_Char* text, int length) {
  stream_of(user).handler().text(std::string_view(text, static_cast<std::size_t>(length)));
}
void XMLCALL on_doctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  stream_of(user).refuse("a DOCTYPE declaration, which no workbook needs");
}
void XMLCALL on_entity(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                       const XML_Char*, const XML_Char*, const XML_Char*) {
  stream_of(user).refuse("an entity declaration, which no workbook needs");
}

} // namespace

std::string_view xml_local(std::string_view name) {
  const auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

const char* xml_attr(const char** attrs, std::string_view name) {
  // The first match in document order wins, so two attributes that differ only in prefix cannot be
  // told apart here.
  for (; attrs && attrs[0]; attrs += 2) {
    if (xml_local(attrs[0]) == name) {
      return attrs[1];
    }
  }
  return nullptr;
}

XmlStream::XmlStream(XmlHandler& handler) : handler_(handler), parser_(XML_ParserCreate("UTF-8")) {
  XML_SetUserData(as_parser(parser_), this);
  XML_SetElementHandler(as_parser(parser_), on_start, on_end);
  XML_SetCharacterDataHandler(as_parser(parser_), on_text);
  XML_SetStartDoctypeDeclHandler(as_parser(parser_), on_doctype);
  XML_SetEntityDeclHandler(as_parser(parser_), on_entity);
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
  // A stop from a handler also makes XML_Parse return an error status, so stopped_ is what tells a
  // wanted end from broken XML.
  return status != XML_STATUS_ERROR || stopped_;
}

bool XmlStream::finish() {
  if (stopped_) {
    return true;
  }
  // The final flag makes expat report a document that breaks off inside an element; feed alone
  // accepts it as merely incomplete. A stopped parser would answer this call with an error, hence
  // the early return.
  return XML_Parse(as_parser(parser_), "", 0, XML_TRUE) != XML_STATUS_ERROR;
}

void XmlStream::stop() {
  stopped_ = true;
  XML_StopParser(as_parser(parser_), XML_FALSE);
}

void XmlStream::refuse(std::string reason) {
  if (refusal_.empty()) {
    refusal_ = std::move(reason);
  }
  XML_StopParser(as_parser(parser_), XML_FALSE);
}

std::string XmlStream::error() const {
  const auto line = XML_GetCurrentLineNumber(as_parser(parser_));
  if (!refusal_.empty()) {
    return fmt::format("refused {} at line {}", refusal_, line);
  }
  return fmt::format("{} at line {}", XML_ErrorString(XML_GetErrorCode(as_parser(parser_))), line);
}

std::expected<void, std::string> parse_member(ZipArchive& zip, const std::string& member,
                                              XmlHandler& handler, const MemberBytes& beside) {
  XmlStream stream(handler);
  bool bad = false;
  auto read = zip.read(member, [&](std::string_view piece) {
    if (!stream.stopped() && !stream.feed(piece)) {
      // Returning false ends the read without an error of its own, so the parse failure has to
      // travel out through this flag.
      bad = true;
      return false;
    }
    if (beside) {
      beside(piece);
    }
    return beside || !stream.stopped();
  });
  if (!read) {
    return std::unexpected(read.error());
  }
  // Testing bad first keeps finish from running on a failed parser, whose error and line would
  // then no longer be the original ones.
  if (bad || !stream.finish()) {
    return std::unexpected(fmt::format("Deserializer error: {}: {}", member, stream.error()));
  }
  return {};
}

} // namespace lanternix::agent::attachments
