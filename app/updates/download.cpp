#include "app/updates/download.hpp"

#include "base/curl_sockets.hpp"

#include <cerrno>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace lanternix::app::updates {

namespace {

constexpr std::size_t feed_cap = 1u << 20;

void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyFree {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;

Easy verified_https(const std::string& url, const HttpSettings& settings, char* detail) {
  curl_init_once();
  Easy easy(curl_easy_init());
  if (!easy) {
    return easy;
  }
  CURL* e = easy.get();
  base::open_sockets_close_on_exec(e);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!settings.ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, settings.ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(e, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, static_cast<long>(settings.stall_limit.count()));
  curl_easy_setopt(e, CURLOPT_USERAGENT, "Lanternix updater");
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, detail);
  return easy;
}

std::string described(CURLcode code, const char* detail) {
  return detail[0] != '\0' ? std::string(detail) : std::string(curl_easy_strerror(code));
}

long status_of(CURL* easy) {
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

struct FeedSink {
  std::string body;
  bool over_cap = false;
};

std::size_t on_feed_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<FeedSink*>(user);
  const std::size_t bytes = size * count;
  if (sink.body.size() + bytes > feed_cap) {
    sink.over_cap = true;
    return 0;
  }
  sink.body.append(data, bytes);
  return bytes;
}

struct FileSink {
  CURL* easy = nullptr;
  int fd = -1;
  const OnChunk* on_chunk = nullptr;
  std::optional<long> refused_status; // an answer outside 200..299: nothing is written
  std::optional<std::string> write_error;
  std::uint64_t received = 0;
  std::uint64_t limit = 0;
  bool too_large = false;
};

std::size_t on_file_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<FileSink*>(user);
  const std::size_t bytes = size * count;
  const long status = status_of(sink.easy);
  if (status < 200 || status > 299) {
    sink.refused_status = status;
    return 0;
  }
  curl_off_t announced = -1;
  curl_easy_getinfo(sink.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (sink.received + bytes > sink.limit ||
      (announced >= 0 && static_cast<std::uint64_t>(announced) > sink.limit)) {
    sink.too_large = true;
    return 0;
  }
  std::size_t written = 0;
  while (written < bytes) {
    const auto put = ::write(sink.fd, data + written, bytes - written);
    if (put < 0) {
      if (errno == EINTR) {
        continue;
      }
      sink.write_error = std::strerror(errno);
      return 0;
    }
    written += static_cast<std::size_t>(put);
  }
  sink.received += bytes;
  (*sink.on_chunk)(bytes, announced >= 0 ? std::optional<std::uint64_t>(announced)
                                         : std::optional<std::uint64_t>());
  return bytes;
}

} // namespace

std::expected<std::optional<std::string>, UpdateFailure> fetch_feed(const std::string& url,
                                                                    const HttpSettings& settings) {
  char detail[CURL_ERROR_SIZE] = {};
  Easy easy = verified_https(url, settings, detail);
  if (!easy) {
    return std::unexpected(failure(FailureKind::unreachable, "HTTP client: out of memory"));
  }
  FeedSink sink;
  curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT, static_cast<long>(settings.request_limit.count()));
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, on_feed_body);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &sink);
  const CURLcode code = curl_easy_perform(easy.get());
  if (sink.over_cap) {
    return std::unexpected(
        failure(FailureKind::no_release, "Could not fetch a valid release JSON from the remote"));
  }
  if (code != CURLE_OK) {
    return std::unexpected(failure(FailureKind::unreachable, described(code, detail)));
  }
  const long status = status_of(easy.get());
  if (status == 204) {
    return std::optional<std::string>();
  }
  if (status == 404) {
    return std::unexpected(
        failure(FailureKind::no_release, "Could not fetch a valid release JSON from the remote"));
  }
  if (status < 200 || status > 299) {
    return std::unexpected(failure(
        FailureKind::unreachable, fmt::format("the release feed answered with status {}", status)));
  }
  return std::optional<std::string>(std::move(sink.body));
}

std::expected<void, UpdateFailure> download_file(const std::string& url,
                                                 const HttpSettings& settings,
                                                 const std::filesystem::path& into,
                                                 const OnChunk& on_chunk) {
  const int fd = ::open(into.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(
        failure(FailureKind::other,
                fmt::format("cannot create {}: {}", into.string(), std::strerror(errno))));
  }
  char detail[CURL_ERROR_SIZE] = {};
  Easy easy = verified_https(url, settings, detail);
  if (!easy) {
    ::close(fd);
    return std::unexpected(failure(FailureKind::unreachable, "HTTP client: out of memory"));
  }
  FileSink sink{easy.get(), fd, &on_chunk, {}, {}, 0, settings.max_download_bytes, false};
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, on_file_body);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(easy.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(settings.stall_limit.count()));
  const CURLcode code = curl_easy_perform(easy.get());
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (sink.refused_status) {
    return std::unexpected(
        failure(FailureKind::unreachable,
                fmt::format("Download request failed with status: {}", *sink.refused_status)));
  }
  if (sink.too_large) {
    return std::unexpected(
        failure(FailureKind::other,
                fmt::format("the download is larger than {} bytes", settings.max_download_bytes)));
  }
  if (sink.write_error) {
    return std::unexpected(failure(
        FailureKind::other, fmt::format("cannot write {}: {}", into.string(), *sink.write_error)));
  }
  if (code == CURLE_OPERATION_TIMEDOUT) {
    return std::unexpected(failure(FailureKind::stalled, described(code, detail)));
  }
  if (code != CURLE_OK) {
    return std::unexpected(failure(FailureKind::unreachable, described(code, detail)));
  }
  const long status = status_of(easy.get());
  if (status < 200 || status > 299) {
    return std::unexpected(failure(FailureKind::unreachable,
                                   fmt::format("Download request failed with status: {}", status)));
  }
  curl_off_t announced = -1;
  curl_easy_getinfo(easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (announced >= 0 && sink.received != static_cast<std::uint64_t>(announced)) {
    return std::unexpected(
        failure(FailureKind::unreachable,
                fmt::format("the download ended after {} of {} bytes", sink.received, announced)));
  }
  if (!synced) {
    return std::unexpected(
        failure(FailureKind::other,
                fmt::format("cannot write {}: {}", into.string(), std::strerror(errno))));
  }
  return {};
}

ProgressSteps::ProgressSteps(std::optional<std::uint64_t> total)
    : total_(total), step_(total ? std::max<std::uint64_t>(*total / 50, 1) : 1048576) {}

bool ProgressSteps::add(std::uint64_t bytes) {
  done_ += bytes;
  if ((total_ && done_ == *total_) || done_ - reported_ >= step_) {
    reported_ = done_;
    return true;
  }
  return false;
}

} // namespace lanternix::app::updates
