/*
 * Cuts out the text between a token's first two dots, rewrites it from the URL-safe to the
 * standard base64 alphabet, decodes it and parses the bytes as JSON, answering null at the first
 * step that fails.
 */
#include "cloud/token.hpp"

#include "base/base64.hpp"

#include <boost/json/parse.hpp>
#include <string>

namespace lanternix::cloud {

namespace json = boost::json;

json::value jwt_payload(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) {
    return nullptr;
  }
  std::string_view part = token.substr(first + 1);
  // Without a second dot `find` gives npos and the rest of the token is taken.
  part = part.substr(0, part.find('.'));
  while (part.ends_with('=')) {
    part.remove_suffix(1);
  }
  // The URL-safe alphabet differs from the standard one only in two characters.
  std::string standard(part);
  for (char& c : standard) {
    // Refused before the swap below, after which they would look like a translated '-' or '_'.
    if (c == '+' || c == '/') {
      return nullptr;
    }
    c = c == '-' ? '+' : c == '_' ? '/' : c;
  }
  auto bytes = base::base64_decode(standard);
  if (!bytes) {
    return nullptr;
  }
  boost::system::error_code ec;
  auto value = json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()),
                                            bytes->size()),
                           ec);
  return ec ? json::value(nullptr) : value;
}

} // namespace lanternix::cloud
