// Streaming XML over expat for the workbook readers: element names and attribute names arrive
// without their namespace prefix ("table:table-row" is "table-row"), text in pieces. Workbook
// XML never carries a document type, so a DOCTYPE or an entity declaration ends the parse as an
// error before anything in it is declared, expanded or loaded.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace lanternix::agent::attachments {

class XmlHandler {
public:
  virtual ~XmlHandler() = default;
  // `attrs` is expat's null-terminated list of name, value pairs (names still prefixed; use
  // `xml_attr`).
  virtual void start(std::string_view name, const char** attrs) = 0;
  virtual void end(std::string_view name) = 0;
  virtual void text(std::string_view piece) = 0;
  // Asked after each start tag: false stops the parse there.
  virtual bool wants_more() const { return true; }
};

// The local part of a qualified name.
std::string_view xml_local(std::string_view name);
// The value of the attribute whose local name is `name`, or nullptr.
const char* xml_attr(const char** attrs, std::string_view name);

class XmlStream {
public:
  explicit XmlStream(XmlHandler& handler);
  ~XmlStream();
  XmlStream(const XmlStream&) = delete;
  XmlStream& operator=(const XmlStream&) = delete;

  // One more piece of the document; false after a parse error (see `error`).
  bool feed(std::string_view piece);
  bool finish();
  // Stops the parse from inside a handler; later feeds do nothing.
  void stop();
  // Stops the parse as failed; `error` then names the reason.
  void refuse(std::string reason);
  bool stopped() const { return stopped_; }
  std::string error() const;

  XmlHandler& handler() { return handler_; }

private:
  XmlHandler& handler_;
  void* parser_;
  bool stopped_ = false;
  std::string refusal_;
};

// Feeds a zip member through a handler: "" on success, else the error text. `beside`, when
// given, takes every piece of the member as it is read, also after the handler stopped the
// parse, which then reads the member to its end.
class ZipArchive;
using MemberBytes = std::function<void(std::string_view)>;
std::expected<void, std::string> parse_member(ZipArchive& zip, const std::string& member,
                                              XmlHandler& handler, const MemberBytes& beside = {});

} // namespace lanternix::agent::attachments
