#include "tunnel/key_text.hpp"

#include "base/ascii.hpp"
#include "base/base64.hpp"
#include "base/text.hpp"

namespace lanternix::tunnel {

namespace {

constexpr std::string_view space = " \t\n\v\f\r";

SecretText unify_line_ends(std::string_view text) {
  SecretText out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') {
        ++i;
      }
    } else {
      out += text[i];
    }
  }
  return out;
}

// Calls `take` with each line of `text` (without its line feed).
template <typename Take> void for_each_line(std::string_view text, Take take) {
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\n', start);
    take(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) {
      return;
    }
    start = end + 1;
  }
}

std::string_view trim_end(std::string_view line) {
  std::size_t last = line.find_last_not_of(space);
  return last == std::string_view::npos ? std::string_view() : line.substr(0, last + 1);
}

void append_line(SecretText& out, std::string_view line) {
  out.append(line.data(), line.size());
  out += '\n';
}

// The one-line form, or nothing when its boundaries are not where they must be.
std::optional<SecretText> split_one_line_pem(std::string_view text) {
  if (text.find('\n') != std::string_view::npos || text.size() <= 10 ||
      !text.starts_with(pem_begin)) {
    return std::nullopt;
  }
  std::size_t close = text.find("-----", pem_begin.size());
  std::size_t end = text.find(pem_end);
  if (close == std::string_view::npos || end == std::string_view::npos ||
      end < close + std::string_view("-----").size()) {
    return std::nullopt;
  }
  std::size_t header_end = close + 5;
  SecretText out;
  append_line(out, text.substr(0, header_end));
  std::string_view middle = text.substr(header_end, end - header_end);
  std::string_view pending_name;
  bool in_headers = false;
  std::size_t at = middle.find_first_not_of(space);
  while (at != std::string_view::npos) {
    std::size_t stop = middle.find_first_of(space, at);
    std::string_view token = middle.substr(at, stop == std::string_view::npos ? stop : stop - at);
    at = middle.find_first_not_of(space, stop == std::string_view::npos ? middle.size() : stop);
    if (!pending_name.empty()) {
      SecretText joined(pending_name.data(), pending_name.size());
      joined += ' ';
      joined.append(token.data(), token.size());
      append_line(out, joined);
      pending_name = {};
      in_headers = true;
    } else if (token.ends_with(':') && at != std::string_view::npos) {
      pending_name = token;
    } else {
      // RFC 1421 separates encryption headers from the body by an empty line, and OpenSSL's
      // reader insists on it.
      if (in_headers) {
        append_line(out, {});
        in_headers = false;
      }
      append_line(out, token);
    }
  }
  append_line(out, text.substr(end));
  return out;
}

} // namespace

bool is_putty_text(std::string_view text) {
  return text.starts_with(putty_header);
}

SecretText normalize_key_text(std::string_view text) {
  SecretText unified = unify_line_ends(base::trim(text));
  std::string_view view(unified.data(), unified.size());
  SecretText out;
  out.reserve(view.size() + 1);
  if (is_putty_text(view)) {
    for_each_line(view, [&](std::string_view line) { append_line(out, trim_end(line)); });
    return out;
  }
  if (auto split = split_one_line_pem(view)) {
    return std::move(*split);
  }
  for_each_line(view, [&](std::string_view line) { append_line(out, base::trim(line)); });
  return out;
}

std::optional<PemBlock> read_pem_block(std::string_view text) {
  std::size_t first_end = text.find('\n');
  std::string_view first = text.substr(0, first_end);
  if (first.size() <= 15 || !first.starts_with(pem_begin) || !first.ends_with("-----")) {
    return std::nullopt;
  }
  PemBlock block;
  block.label = std::string(first.substr(pem_begin.size(), first.size() - pem_begin.size() - 5));
  SecretText body;
  bool ended = false;
  std::string_view rest =
      first_end == std::string_view::npos ? std::string_view() : text.substr(first_end + 1);
  for_each_line(rest, [&](std::string_view raw) {
    std::string_view line = base::trim(raw);
    if (ended) {
      return;
    }
    if (line.starts_with(pem_end)) {
      ended = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      block.headers.emplace_back(std::string(base::trim(line.substr(0, colon))),
                                 std::string(base::trim(line.substr(colon + 1))));
    } else {
      body.append(line.data(), line.size());
    }
  });
  if (!ended) {
    return std::nullopt;
  }
  auto decoded = base::base64_decode(std::string_view(body.data(), body.size()));
  if (!decoded) {
    return std::nullopt;
  }
  block.body.assign(decoded->begin(), decoded->end());
  wipe_memory(decoded->data(), decoded->size());
  return block;
}

const std::string* pem_header(const PemBlock& block, std::string_view name) {
  for (const auto& [key, value] : block.headers) {
    if (base::ascii_iequals(key, name)) {
      return &value;
    }
  }
  return nullptr;
}

} // namespace lanternix::tunnel
