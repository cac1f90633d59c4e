#include "engines/elastic/request.hpp"

#include "base/json_text.hpp"
#include "base/text.hpp"
#include "engines/elastic/read_routes.hpp"
#include "engines/sql/chars.hpp"

#include <algorithm>
#include <array>
#include <boost/json/parse.hpp>
#include <cmath>

namespace lanternix::engines {

namespace json = boost::json;

std::vector<std::string_view> es_split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) {
      lf = text.size();
    }
    std::string_view line = text.substr(pos, lf - pos);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    pos = lf + 1;
  }
  return lines;
}

namespace {

constexpr std::array<std::string_view, 6> methods = {"GET",    "POST", "PUT",
                                                     "DELETE", "HEAD", "PATCH"};

constexpr std::array<std::string_view, 4> bulk_actions = {"index", "create", "update", "delete"};

// The byte offset of the first white-space character, or none.
std::optional<std::size_t> first_white_space(std::string_view text) {
  const CodePoints decoded = decode_code_points(text);
  for (std::size_t i = 0; i < decoded.points.size(); ++i) {
    if (is_white_space(decoded.points[i])) {
      return decoded.offsets[i];
    }
  }
  return std::nullopt;
}

// The byte length of the white-space character that starts at `at`.
std::size_t white_space_length(std::string_view text, std::size_t at) {
  const CodePoints decoded = decode_code_points(text.substr(at));
  return decoded.points.empty() ? 0 : decoded.offsets[1];
}

struct RequestLine {
  std::string method;
  std::string path;
  std::optional<std::string> inline_body;
};

std::optional<RequestLine> request_line(std::string_view trimmed) {
  const auto space = first_white_space(trimmed);
  if (!space) {
    return std::nullopt;
  }
  std::string word(trimmed.substr(0, *space));
  for (char& c : word) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  if (std::find(methods.begin(), methods.end(), word) == methods.end()) {
    return std::nullopt;
  }
  const std::string_view rest =
      trim_white_space(trimmed.substr(*space + white_space_length(trimmed, *space)));
  const auto path_end = first_white_space(rest);
  RequestLine line{std::move(word), std::string(rest.substr(0, path_end.value_or(rest.size()))),
                   std::nullopt};
  if (path_end) {
    const std::string_view after = trim_start_white_space(rest.substr(*path_end));
    if (!after.starts_with('{') && !after.starts_with('[')) {
      return std::nullopt;
    }
    line.inline_body = std::string(trim_white_space(after));
  }
  if (!line.path.starts_with('/')) {
    line.path.insert(line.path.begin(), '/');
  }
  return line;
}

// Strict JSON first; the relaxed reader and the body rules when that fails. Only the relaxed
// reader's error is reported: it names the position of the first thing people mistype.
EngineResult<json::value> read_body_value(std::string_view text) {
  boost::system::error_code error;
  json::value strict = json::parse(text, error);
  if (!error) {
    return strict;
  }
  auto relaxed = relaxed_parse_all(text);
  if (!relaxed) {
    return std::unexpected(relaxed.error());
  }
  return json_body_rules(*relaxed);
}

bool ndjson_path(std::string_view path) {
  for (const auto segment : es_path_segments(path)) {
    if (segment == "_bulk" || segment == "_msearch") {
      return true;
    }
  }
  return false;
}

} // namespace

EngineResult<std::vector<EsRequest>> parse_es_requests(std::string_view text) {
  std::vector<EsRequest> requests;
  std::optional<PendingRequest> pending;
  for (const std::string_view line : es_split_lines(text)) {
    const std::string_view trimmed = trim_white_space(line);
    if (auto parsed = request_line(trimmed)) {
      if (pending) {
        auto finished = finish_es_request(std::move(*pending));
        if (!finished) {
          return std::unexpected(finished.error());
        }
        requests.push_back(std::move(*finished));
      }
      pending = PendingRequest{};
      pending->method = std::move(parsed->method);
      pending->path = es_normalize_path(parsed->path);
      pending->line = pending->method + " " + pending->path;
      if (parsed->inline_body) {
        pending->body_lines.push_back(std::move(*parsed->inline_body));
      }
      continue;
    }
    if (trimmed.starts_with('#')) {
      continue;
    }
    if (trimmed.starts_with("//") && (!pending || pending->body_lines.empty())) {
      continue;
    }
    if (pending) {
      pending->body_lines.emplace_back(line);
      continue;
    }
    if (!trimmed.empty()) {
      return std::unexpected(
          parse_error(base::format_placeholders("expected `METHOD /path`, found {}", {trimmed})));
    }
  }
  if (pending) {
    auto finished = finish_es_request(std::move(*pending));
    if (!finished) {
      return std::unexpected(finished.error());
    }
    requests.push_back(std::move(*finished));
  }
  return requests;
}

EngineResult<EsRequest> finish_es_request(PendingRequest pending) {
  std::string joined;
  for (std::size_t i = 0; i < pending.body_lines.size(); ++i) {
    if (i > 0) {
      joined += '\n';
    }
    joined += pending.body_lines[i];
  }
  const std::string_view body_text = trim_white_space(joined);
  EsRequest request{pending.method, pending.path, pending.line, std::monostate{}};
  if (body_text.empty()) {
    return request;
  }
  const auto failed = [&](const EngineError& error) {
    return parse_error(base::format_placeholders(
        "{} {}: {}", {pending.method, pending.path, engine_error_text(error)}));
  };
  if (ndjson_path(pending.path)) {
    NdjsonText ndjson;
    for (const std::string_view line : es_split_lines(body_text)) {
      const std::string_view value_text = trim_white_space(line);
      if (value_text.empty()) {
        continue;
      }
      auto value = read_body_value(value_text);
      if (!value) {
        return std::unexpected(failed(value.error()));
      }
      ndjson.text += base::to_json_text(*value);
      ndjson.text += '\n';
    }
    request.body = std::move(ndjson);
  } else {
    auto value = read_body_value(body_text);
    if (!value) {
      return std::unexpected(failed(value.error()));
    }
    request.body = std::move(*value);
  }
  request.text += '\n';
  request.text += body_text;
  return request;
}

EngineResult<json::value> json_body_rules(const RelaxedValue& value) {
  if (value.get<RelaxedNull>() != nullptr || value.get<RelaxedUndefined>() != nullptr) {
    return json::value(nullptr);
  }
  if (const auto* flag = value.get<bool>()) {
    return json::value(*flag);
  }
  if (const auto* integer = value.get<std::int64_t>()) {
    return json::value(*integer);
  }
  if (const auto* number = value.get<double>()) {
    if (!std::isfinite(*number)) {
      return std::unexpected(parse_error("NaN / Infinity are not JSON"));
    }
    return json::value(*number);
  }
  if (const auto* text = value.get<std::string>()) {
    return json::value(*text);
  }
  if (const auto* regex = value.get<RelaxedRegex>()) {
    return json::value(regex->pattern);
  }
  if (const auto* array = value.get<RelaxedArray>()) {
    json::array out;
    out.reserve(array->size());
    for (const auto& element : *array) {
      auto converted = json_body_rules(element);
      if (!converted) {
        return std::unexpected(converted.error());
      }
      out.push_back(std::move(*converted));
    }
    return json::value(std::move(out));
  }
  if (const auto* object = value.get<RelaxedObject>()) {
    json::object out;
    for (const auto& [key, member] : object->entries) {
      auto converted = json_body_rules(member);
      if (!converted) {
        return std::unexpected(converted.error());
      }
      // A repeated key keeps its first position and takes the last value.
      out[key] = std::move(*converted);
    }
    return json::value(std::move(out));
  }
  const auto& call = *value.get<RelaxedCall>();
  return std::unexpected(
      parse_error(base::format_placeholders("{}() is not valid in a JSON body", {call.name})));
}

StatementVerdict classify_es(const EsRequest& request, const EsOpenedIds* opened) {
  StatementVerdict verdict;
  verdict.label = es_request_label(request.method, request.path);
  verdict.reason = es_write_reason(request.method, request.path, request.body, opened);
  verdict.write = verdict.reason.has_value();
  return verdict;
}

std::string es_normalize_path(std::string_view path) {
  const std::size_t question = path.find('?');
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : path.substr(question);
  std::string normalised;
  for (const auto& segment : es_route_segments(path)) {
    normalised += '/';
    normalised += es_path_encode(segment);
  }
  if (normalised.empty()) {
    normalised = "/";
  }
  normalised += query;
  return normalised;
}

std::string_view strip_query(std::string_view path) {
  return path.substr(0, path.find('?'));
}

std::vector<std::string_view> es_path_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  const std::string_view stripped = strip_query(path);
  std::size_t pos = 0;
  while (pos <= stripped.size()) {
    std::size_t slash = stripped.find('/', pos);
    if (slash == std::string_view::npos) {
      slash = stripped.size();
    }
    if (slash > pos) {
      segments.push_back(stripped.substr(pos, slash - pos));
    }
    pos = slash + 1;
  }
  return segments;
}

std::optional<std::string_view> es_endpoint(std::string_view path) {
  for (const auto segment : es_path_segments(path)) {
    if (segment.starts_with('_')) {
      return segment;
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> es_target(std::string_view path) {
  const auto segments = es_path_segments(path);
  if (segments.empty() || segments.front().starts_with('_')) {
    return std::nullopt;
  }
  return segments.front();
}

std::string es_path_encode(std::string_view text) {
  return base::url_encode(text, "*,");
}

std::uint64_t count_bulk_actions(std::string_view ndjson) {
  std::uint64_t count = 0;
  for (const std::string_view line : es_split_lines(ndjson)) {
    boost::system::error_code error;
    const json::value value = json::parse(line, error);
    if (error || !value.is_object() || value.as_object().size() != 1) {
      continue;
    }
    const std::string_view action = value.as_object().begin()->key();
    if (std::find(bulk_actions.begin(), bulk_actions.end(), action) != bulk_actions.end()) {
      ++count;
    }
  }
  return count;
}

} // namespace lanternix::engines
