#include "agent/messages.hpp"

#include "base/json_text.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <boost/json/parse.hpp>
#include <cctype>
#include <curl/curl.h>
#include <memory>
#include <optional>
#include <thread>

namespace lanternix::agent {

namespace json = boost::json;

namespace {

constexpr int retries = 2;
constexpr std::chrono::seconds longest_retry_after{10};
constexpr std::array<long, 7> retried_statuses = {408, 429, 500, 502, 503, 504, 529};
constexpr std::size_t message_excerpt = 300;

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Exchange {
  std::string body;
  std::optional<long> retry_after; // seconds
};

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<Exchange*>(target)->body.append(data, size * count);
  return size * count;
}

std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* target) {
  std::string_view line(data, size * count);
  constexpr std::string_view name = "retry-after:";
  if (line.size() > name.size()) {
    std::string lower(line.substr(0, name.size()));
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == name) {
      const std::string value(base::trim(line.substr(name.size())));
      char* end = nullptr;
      const long seconds = std::strtol(value.c_str(), &end, 10);
      if (end != value.c_str() && seconds >= 0) {
        static_cast<Exchange*>(target)->retry_after = seconds;
      }
    }
  }
  return size * count;
}

std::string lower_host_of(std::string_view url) {
  auto start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  auto end = url.find_first_of("/:?#", start);
  std::string host(url.substr(start, end == std::string_view::npos ? url.npos : end - start));
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return host;
}

// The API's error message, else the body itself, shortened.
std::string answer_message(std::string_view body) {
  boost::system::error_code error;
  const json::value parsed = json::parse(body, error);
  if (!error && parsed.is_object()) {
    const auto* inner = parsed.as_object().if_contains("error");
    const auto* object = inner ? inner->if_object() : nullptr;
    const auto* message = object ? object->if_contains("message") : nullptr;
    if (message && message->is_string()) {
      return std::string(message->as_string());
    }
  }
  std::string text(base::trim(body));
  if (text.size() > message_excerpt) {
    text.resize(message_excerpt);
  }
  return text;
}

struct Attempt {
  CURLcode code = CURLE_OK;
  long status = 0;
  Exchange exchange;
};

Attempt attempt_once(const std::string& url, const std::string& payload,
                     const ModelEndpointAddress& endpoint, const MessagesOptions& options,
                     std::chrono::milliseconds remaining) {
  Attempt attempt;
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) {
    attempt.code = CURLE_FAILED_INIT;
    return attempt;
  }
  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto add_header = [&](const std::string& line) {
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  };
  add_header("anthropic-version: 2023-06-01");
  add_header("content-type: application/json");
  const std::string key(base::trim(endpoint.api_key));
  if (!key.empty()) {
    add_header("x-api-key: " + key);
    if (lower_host_of(url) != options.api_host) {
      add_header("authorization: Bearer " + key);
    }
  }
  CURL* curl = handle.get();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, remaining.count())));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &attempt.exchange);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &attempt.exchange);
  attempt.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &attempt.status);
  return attempt;
}

} // namespace

std::string messages_url(std::string_view base_url, std::string_view default_base) {
  std::string_view base = base::trim(base_url);
  if (base.empty()) {
    base = default_base;
  }
  while (base.ends_with('/')) {
    base.remove_suffix(1);
  }
  if (base.ends_with("/v1/messages")) {
    return std::string(base);
  }
  if (base.ends_with("/v1")) {
    return std::string(base) + "/messages";
  }
  return std::string(base) + "/v1/messages";
}

std::expected<MessagesResponse, AgentError> messages_request(const ModelEndpointAddress& endpoint,
                                                             const json::value& body,
                                                             const MessagesOptions& options) {
  const std::string url = messages_url(endpoint.base_url, options.default_base);
  json::value sent = body;
  if (options.stream && sent.is_object()) {
    sent.as_object()["stream"] = true;
  }
  const std::string payload = base::to_json_text(sent);
  const auto deadline = std::chrono::steady_clock::now() + options.limit;
  auto wait = options.first_retry_wait;
  for (int round = 0;; ++round) {
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) {
      return std::unexpected(TimedOut{});
    }
    Attempt attempt = attempt_once(url, payload, endpoint, options, remaining);
    if (attempt.code == CURLE_OPERATION_TIMEDOUT) {
      return std::unexpected(TimedOut{});
    }
    const bool failed_to_connect = attempt.code != CURLE_OK;
    const bool retried_status =
        !failed_to_connect && std::find(retried_statuses.begin(), retried_statuses.end(),
                                        attempt.status) != retried_statuses.end();
    if ((failed_to_connect || retried_status) && round < retries) {
      auto pause = wait;
      if (attempt.exchange.retry_after) {
        pause = std::chrono::seconds(std::min<long>(*attempt.exchange.retry_after,
                                                    longest_retry_after.count()));
      }
      std::this_thread::sleep_for(pause);
      wait *= 2;
      continue;
    }
    if (failed_to_connect) {
      return std::unexpected(NetworkFailed{curl_easy_strerror(attempt.code)});
    }
    if (attempt.status < 200 || attempt.status > 299) {
      return std::unexpected(HttpFailed{static_cast<std::uint16_t>(attempt.status),
                                        answer_message(attempt.exchange.body)});
    }
    return MessagesResponse{attempt.status, std::move(attempt.exchange.body)};
  }
}

} // namespace lanternix::agent
