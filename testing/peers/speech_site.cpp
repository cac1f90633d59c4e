/*
 * Serves files from memory over HTTP, one listener thread per connection. Each parsed request
 * reaches answer, which records it and copies the matching entry under the state's mutex, then
 * writes the reply with the lock released. put and requests take the same mutex, so a test can
 * change or inspect the site while clients are connected.
 */
#include "testing/peers/speech_site.hpp"

#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <map>
#include <mutex>

namespace lanternix::testing {

namespace asio = boost::asio;

struct SpeechSite::State {
  std::mutex mutex;
  std::map<std::string, SpeechSiteFile> files;
  std::vector<RecordedRequest> requests;
  std::atomic<bool> stopping{false};
};

namespace {

// The first byte a "bytes=N-" range asks for.
std::optional<std::size_t> range_start(const RecordedRequest& request) {
  const auto found = request.headers.find("range");
  if (found == request.headers.end() || !found->second.starts_with("bytes=")) {
    return std::nullopt;
  }
  // Parsing stops at the first character after the digits: "bytes=100-" gives 100, and "bytes=5-9"
  // gives 5 with its end ignored. Text without a leading number throws and counts as no range.
  try {
    return static_cast<std::size_t>(std::stoull(found->second.substr(6)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool answer(SpeechSite::State& state, const RecordedRequest& request,
            asio::ip::tcp::socket& socket) {
  SpeechSiteFile file;
  bool cut = false;
  {
    std::lock_guard lock(state.mutex);
    // Recorded before the lookup, so requests answered with 404 are listed too.
    state.requests.push_back(request);
    const auto found = state.files.find(request.path());
    if (found == state.files.end()) {
      file.status = 404;
      file.body = "not found";
    } else {
      // The reply works on a copy, but the count of cuts must drop in the stored entry or every
      // later request would be cut as well. A request uses up a cut even when its range starts
      // beyond cut_at.
      file = found->second;
      if (file.cut_at && found->second.cuts > 0) {
        --found->second.cuts;
        cut = true;
      }
    }
  }
  boost::system::error_code error;
  // A redirect takes precedence over the entry's status, body and ranges.
  if (file.location) {
    const auto head = fmt::format(
        "HTTP/1.1 302 Found\r\nLocation: {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
        *file.location);
    asio::write(socket, asio::buffer(head), error);
    return false;
  }
  std::size_t from = 0;
  unsigned status = file.status;
  const auto start = range_start(request);
  if (status == 200 && start && file.ranges && *start <= file.body.size()) {
    from = *start;
    status = 206;
  }
  const std::string_view body = std::string_view(file.body).substr(from);
  std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n",
                                 status, status < 300 ? "OK" : "Error", body.size());
  if (status == 206) {
    head += fmt::format("Content-Range: bytes {}-{}/{}\r\n", from,
                        file.body.empty() ? 0 : file.body.size() - 1, file.body.size());
  }
  head += "\r\n";
  asio::write(socket, asio::buffer(head), error);
  // The head has already promised the full length, so sending less looks like a broken transfer to
  // the client. cut_at counts from the start of the file: with 100 bytes, cut_at 60 and a range
  // from 40, 60 bytes are promised and 20 are sent.
  std::size_t limit = body.size();
  if (cut && *file.cut_at >= from) {
    limit = std::min(limit, *file.cut_at - from);
  }
  if (!error) {
    asio::write(socket, asio::buffer(body.data(), limit), error);
  }
  return false;
}

} // namespace

SpeechSite::SpeechSite() : state_(std::make_shared<State>()) {
  // The raw pointer stays valid because destroying listener_ joins the serving threads before
  // state_ is released.
  listener_ = std::make_unique<ThreadListener>([state = state_.get()](ThreadListener&, int fd) {
    serve_http_connection(
        fd, state->stopping, 1 << 20,
        [state](const RecordedRequest& request, bool, asio::ip::tcp::socket& socket) {
          return answer(*state, request, socket);
        });
  });
}

SpeechSite::~SpeechSite() {
  // Set before the members are destroyed, so connection threads can see the flag by the time the
  // listener waits for them.
  state_->stopping = true;
}

std::uint16_t SpeechSite::port() const {
  return listener_->port();
}

std::string SpeechSite::url(const std::string& path) const {
  return fmt::format("http://127.0.0.1:{}{}", port(), path);
}

// Replaces an existing entry whole, including its remaining cuts; a reply already under way keeps
// the copy it took.
void SpeechSite::put(const std::string& path, SpeechSiteFile file) {
  std::lock_guard lock(state_->mutex);
  state_->files[path] = std::move(file);
}

std::vector<RecordedRequest> SpeechSite::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

} // namespace lanternix::testing
