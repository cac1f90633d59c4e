// The subject text and self-signed flag of a certificate the user is asked to trust, read with
// a minimal DER walk so that even an odd certificate shows something.
#include "base/utf8.hpp"
#include "engines/tls.hpp"
#include "engines/utf8.hpp"

namespace lanternix::engines {

namespace {

using Bytes = std::span<const unsigned char>;

// `content` is a view into the caller's DER buffer, not a copy, so an Element must not outlive
// that buffer.
struct Element {
  unsigned char tag = 0;
  Bytes content;
};

// Reads one element header at the front of `input` and advances past the element.
std::optional<Element> read_element(Bytes& input) {
  if (input.size() < 2) {
    return std::nullopt;
  }
  const unsigned char tag = input[0];
  std::size_t length = input[1];
  std::size_t header = 2;
  // Long form: the low seven bits count the length bytes that follow, high byte first. The bytes
  // 82 01 0A after the tag give count 2, length 266 and a header of 4 bytes.
  if (length & 0x80) {
    const std::size_t count = length & 0x7F;
    // A count of 0 is the indefinite form, which DER forbids. More than four bytes is refused so
    // that the shifts below cannot overflow `length`.
    if (count < 1 || count > 4 || input.size() < 2 + count) {
      return std::nullopt;
    }
    length = 0;
    for (std::size_t i = 0; i < count; ++i) {
      length = (length << 8) | input[2 + i];
    }
    header += count;
  }
  // `header` bytes are known to be present here, so the subtraction cannot wrap, while `header +
  // length` could on a 32-bit size_t.
  if (input.size() - header < length) {
    return std::nullopt;
  }
  Element element{tag, input.subspan(header, length)};
  // Reached only on success: after a failed read `input` still stands at the same element.
  input = input.subspan(header + length);
  return element;
}

// The object identifiers 2.5.4.x are encoded as 55 04 x, with x naming the attribute. An empty
// result makes subject_text leave the attribute out.
std::string_view short_name(Bytes type) {
  if (type.size() != 3 || type[0] != 0x55 || type[1] != 0x04) {
    return {};
  }
  switch (type[2]) {
  case 0x03:
    return "CN";
  case 0x06:
    return "C";
  case 0x07:
    return "L";
  case 0x08:
    return "ST";
  case 0x0A:
    return "O";
  case 0x0B:
    return "OU";
  default:
    return {};
  }
}

// UTF-16 big-endian; a trailing odd byte is ignored, unpaired surrogates become U+FFFD.
std::string bmp_text(Bytes bytes) {
  std::string out;
  const std::size_t units = bytes.size() / 2;
  for (std::size_t i = 0; i < units; ++i) {
    const std::uint32_t unit = (bytes[2 * i] << 8) | bytes[2 * i + 1];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
      const std::uint32_t next = (bytes[2 * i + 2] << 8) | bytes[2 * i + 3];
      if (next >= 0xDC00 && next <= 0xDFFF) {
        // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        base::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
        ++i;
        continue;
      }
    }
    base::append_utf8(out, unit >= 0xD800 && unit <= 0xDFFF ? 0xFFFD : unit);
  }
  return out;
}

std::string value_text(const Element& value) {
  // Tag 0x1E is BMPString. Other string types are read as UTF-8, so bytes of an older charset show
  // up as U+FFFD.
  if (value.tag == 0x1E) {
    return bmp_text(value.content);
  }
  return utf8_lossy(
      std::string_view(reinterpret_cast<const char*>(value.content.data()), value.content.size()));
}

std::string subject_text(Bytes names) {
  std::string text;
  // A name is a sequence of sets of type and value pairs. Each loop stops at the first element
  // that cannot be read, which keeps the text gathered up to a damaged part.
  while (auto set = read_element(names)) {
    Bytes pairs = set->content;
    while (auto pair = read_element(pairs)) {
      Bytes inside = pair->content;
      const auto type = read_element(inside);
      const auto value = type ? read_element(inside) : std::nullopt;
      if (!value) {
        continue;
      }
      const std::string_view name = short_name(type->content);
      if (name.empty()) {
        continue;
      }
      if (!text.empty()) {
        text += ", ";
      }
      text += std::string(name) + "=" + value_text(*value);
    }
  }
  return text.empty() ? "(no subject)" : text;
}

} // namespace

// Walks from the certificate into its to-be-signed part and then field by field, since DER has no
// index to jump to the subject.
CertSubject cert_subject(std::span<const unsigned char> der) {
  const CertSubject unparsable{"(unparsable certificate)", false};
  Bytes input = der;
  const auto certificate = read_element(input);
  if (!certificate) {
    return unparsable;
  }
  Bytes outer = certificate->content;
  const auto to_be_signed = read_element(outer);
  if (!to_be_signed) {
    return unparsable;
  }
  Bytes fields = to_be_signed->content;
  // The version field (tag 0xA0) is optional, so the first element is read through a copy. Without
  // a version that element is the serial number, and `fields` must still stand in front of it.
  Bytes at_version = fields;
  const auto first = read_element(at_version);
  if (!first) {
    return unparsable;
  }
  if (first->tag == 0xA0) {
    fields = at_version;
  }
  // Each read depends on the one before, so a set `subject` proves that `issuer` is set too; the
  // comparison below relies on that.
  const auto serial = read_element(fields);
  const auto algorithm = serial ? read_element(fields) : std::nullopt;
  const auto issuer = algorithm ? read_element(fields) : std::nullopt;
  const auto validity = issuer ? read_element(fields) : std::nullopt;
  const auto subject = validity ? read_element(fields) : std::nullopt;
  if (!subject) {
    return unparsable;
  }
  // Compares the encoded names byte for byte; the signature itself is not checked.
  const bool self_signed = std::equal(issuer->content.begin(), issuer->content.end(),
                                      subject->content.begin(), subject->content.end());
  return CertSubject{subject_text(subject->content), self_signed};
}

} // namespace lanternix::engines
