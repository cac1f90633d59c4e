#include "speech-kit/fetch.hpp"

#include "base/curl_sockets.hpp"
#include "base/web_address.hpp"
#include "speech-kit/digest.hpp"

#include <cerrno>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace lanternix::speech {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t network_buffer = 256 * 1024;
constexpr std::size_t gzip_input = 1 << 20;
constexpr std::size_t unpacked_block = 1 << 20;
constexpr std::size_t written_block = 1 << 20;

std::string gigabytes(std::uint64_t bytes) {
  return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1e9);
}

std::string os_error(int code) {
  return std::strerror(code);
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all_at(int fd, const char* data, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// The state of one transfer, seen by curl's callbacks.
struct Transfer {
  CURL* curl = nullptr;
  const Part* part = nullptr;
  const fs::path* part_file = nullptr;
  const CancelFlag* cancel = nullptr;
  ProgressReporter* reporter = nullptr;
  std::uint64_t done_before = 0;
  std::uint64_t start = 0;
  int fd = -1;
  bool opened = false;
  std::uint64_t position = 0;
  // Of the bytes written from the part's start in this transfer; none after a resume.
  std::optional<Sha256> digest;
  // Received bytes not yet written: the body arrives in small pieces, written in large ones.
  std::string pending;
  std::optional<DownloadError> stop; // why a callback ended the transfer
};

// Opens the part file at the first body bytes, once the status says whether the server resumed.
bool open_part_file(Transfer& transfer) {
  long status = 0;
  curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400) {
    transfer.stop = DownloadError{DownloadError::Kind::Download,
                                  fmt::format("the download server answered {}", status)};
    return false;
  }
  const bool resumed = status == 206;
  transfer.fd = open_speech_file(*transfer.part_file, O_WRONLY);
  const std::uint64_t at = resumed ? transfer.start : 0;
  if (transfer.fd < 0 || ::ftruncate(transfer.fd, static_cast<off_t>(at)) != 0 ||
      ::lseek(transfer.fd, static_cast<off_t>(at), SEEK_SET) < 0) {
    transfer.stop = DownloadError{DownloadError::Kind::Save, os_error(errno)};
    return false;
  }
  transfer.position = at;
  transfer.opened = true;
  if (at == 0) {
    transfer.digest.emplace();
  }
  return true;
}

// False, with the reason kept, when the bytes cannot be written.
bool write_pending(Transfer& transfer) {
  if (transfer.fd >= 0 &&
      !write_all(transfer.fd, transfer.pending.data(), transfer.pending.size())) {
    transfer.stop = DownloadError{DownloadError::Kind::Save, os_error(errno)};
    return false;
  }
  transfer.pending.clear();
  return true;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (transfer.cancel->is_cancelled()) {
    transfer.stop = DownloadError{DownloadError::Kind::Stopped, {}};
    return 0;
  }
  if (!transfer.opened) {
    long status = 0;
    curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300 && status < 400) {
      return n; // the body of a redirect, which is followed below
    }
    if (!open_part_file(transfer)) {
      return 0;
    }
  }
  transfer.position += n;
  if (transfer.position > transfer.part->packed) {
    ::close(transfer.fd);
    transfer.fd = -1;
    transfer.pending.clear();
    std::error_code ignored;
    fs::remove(*transfer.part_file, ignored);
    transfer.stop = DownloadError{DownloadError::Kind::Damaged, transfer.part->name};
    return 0;
  }
  transfer.pending.append(data, n);
  if (transfer.pending.size() >= written_block && !write_pending(transfer)) {
    return 0;
  }
  if (transfer.digest) {
    transfer.digest->update(data, n);
  }
  transfer.reporter->report(transfer.done_before + transfer.position, false);
  return n;
}

// Model files may travel over plain HTTP only inside this computer (a download site for tests or
// a mirror on loopback); elsewhere anyone on the way could hand over other bytes, which the
// digests would refuse only after the whole download.
std::optional<DownloadError> refused_address(const std::string& address) {
  if (base::plain_http_allowed(address)) {
    return std::nullopt;
  }
  return DownloadError{DownloadError::Kind::Download,
                       fmt::format("{} is not an https address", address)};
}

// The redirect's target when the answer is one; none otherwise.
std::optional<std::string> redirect_target(CURL* curl) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  char* location = nullptr;
  curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
  if (status < 300 || status >= 400 || location == nullptr) {
    return std::nullopt;
  }
  return std::string(location);
}

void configure(CURL* curl, const DownloadClient& client) {
  curl_easy_setopt(curl, CURLOPT_USERAGENT, client.user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, client.connect_seconds);
  // curl has no read timeout of its own: less than a byte a second for that long ends it.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, client.read_seconds);
  // Redirects are followed by hand, each address checked before anything is sent to it.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Directly, whatever the proxy variables of the environment say.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(network_buffer));
}

} // namespace

std::string download_error_text(const DownloadError& error) {
  switch (error.kind) {
  case DownloadError::Kind::NoSpace:
    return fmt::format("this computer needs {} free for the speech model and has {}",
                       gigabytes(error.needed), gigabytes(error.available));
  case DownloadError::Kind::Damaged:
    return fmt::format("a part of the speech model ({}) kept arriving damaged", error.text);
  case DownloadError::Kind::Checksum:
    return fmt::format("the speech model file {} did not match its checksum", error.text);
  case DownloadError::Kind::Stopped:
    return "the download was stopped";
  case DownloadError::Kind::Download:
    return fmt::format("the speech model could not be downloaded: {}", error.text);
  case DownloadError::Kind::Save:
    return fmt::format("the speech model could not be saved: {}", error.text);
  }
  return {};
}

ProgressReporter::ProgressReporter(ModelStore& store, std::uint64_t total,
                                   std::function<void()> notify)
    : store_(store), total_(total), notify_(std::move(notify)),
      last_(std::chrono::steady_clock::now() - std::chrono::milliseconds(500)) {}

void ProgressReporter::report(std::uint64_t done, bool forced) {
  const auto now = std::chrono::steady_clock::now();
  if (!forced && now - last_ < std::chrono::milliseconds(500)) {
    return;
  }
  last_ = now;
  store_.publish_set_progress(SetProgress{SetProgress::Kind::Downloading, done, total_});
  if (notify_) {
    notify_();
  }
  const Progress progress{store_.manifest.set, done, total_, static_cast<std::uint32_t>(getpid())};
  (void)write_file_atomically(store_.speech_dir / ".progress.json", progress_text(progress));
}

std::string part_address(const ModelStore& store, const Part& part) {
  return fmt::format("{}{}/{}", store.download_base, part.set.value_or(store.manifest.set),
                     part.name);
}

Fetched<std::optional<std::string>> fetch_part(const ModelStore& store, const Part& part,
                                               const fs::path& part_file, const CancelFlag& cancel,
                                               ProgressReporter& reporter,
                                               std::uint64_t done_before) {
  std::error_code error;
  const auto size = fs::file_size(part_file, error);
  const std::uint64_t have = error ? 0 : size;
  if (have == part.packed) {
    return std::nullopt;
  }
  const std::uint64_t start = have < part.packed ? have : 0;

  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    return std::unexpected(DownloadError{DownloadError::Kind::Download, "cannot start a request"});
  }
  Transfer transfer;
  transfer.curl = curl;
  transfer.part = &part;
  transfer.part_file = &part_file;
  transfer.cancel = &cancel;
  transfer.reporter = &reporter;
  transfer.done_before = done_before;
  transfer.start = start;
  std::string address = part_address(store, part);
  const std::string range = fmt::format("{}-", start);
  configure(curl, store.client);
  if (start != 0) {
    curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  CURLcode code = CURLE_OK;
  for (long redirects = 0;; ++redirects) {
    transfer.stop = refused_address(address);
    if (transfer.stop) {
      break;
    }
    base::open_sockets_close_on_exec(curl);
    curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
    code = curl_easy_perform(curl);
    auto next = code == CURLE_OK ? redirect_target(curl) : std::nullopt;
    if (!next) {
      break;
    }
    if (redirects == store.client.redirects) {
      transfer.stop =
          DownloadError{DownloadError::Kind::Download,
                        fmt::format("the download server sent more than {} redirects", redirects)};
      break;
    }
    address = std::move(*next);
  }
  // Also what a stopped or cut fetch received: the next run resumes after it.
  if (!transfer.pending.empty() && !write_pending(transfer)) {
    transfer.stop = DownloadError{DownloadError::Kind::Save, os_error(errno)};
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);

  Fetched<std::optional<std::string>> outcome;
  if (transfer.stop) {
    outcome = std::unexpected(*transfer.stop);
  } else if (code != CURLE_OK && code != CURLE_PARTIAL_FILE) {
    // A body that ends before its announced length is an early end, told below; other
    // failures are the client's.
    outcome =
        std::unexpected(DownloadError{DownloadError::Kind::Download, curl_easy_strerror(code)});
  } else if (status >= 400) {
    outcome = std::unexpected(DownloadError{
        DownloadError::Kind::Download, fmt::format("the download server answered {}", status)});
  } else if (!transfer.opened && !open_part_file(transfer)) {
    outcome = std::unexpected(*transfer.stop); // an empty body still sets the file's length
  } else if (transfer.position < part.packed) {
    outcome = std::unexpected(DownloadError{
        DownloadError::Kind::Download,
        fmt::format("the connection closed after {} of {} bytes", transfer.position, part.packed)});
  } else if (transfer.digest) {
    outcome = transfer.digest->hex();
  } else {
    outcome = std::nullopt;
  }
  // Not synced: a part file is checked against its digest before it is used, so one that a
  // crash left short or damaged is fetched again, and only the unpacked model file counts as
  // done.
  if (transfer.fd >= 0) {
    ::close(transfer.fd);
  }
  // A fetch that failed before its first byte keeps nothing to resume from.
  if (!outcome && transfer.opened && transfer.position == 0) {
    std::error_code ignored;
    fs::remove(part_file, ignored);
  }
  return outcome;
}

std::expected<bool, std::string> unpack_part(const fs::path& part_file, const fs::path& model_file,
                                             const Part& part) {
  // Written at its offset without cutting the file: the parts of one file are unpacked side by
  // side.
  const int out = open_speech_file(model_file, O_WRONLY);
  if (out < 0) {
    return std::unexpected(os_error(errno));
  }
  auto fail = [&](int code) -> std::expected<bool, std::string> {
    ::close(out);
    return std::unexpected(os_error(code));
  };
  const int in = ::open(part_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    return fail(errno);
  }
  z_stream stream{};
  inflateInit2(&stream, 16 + MAX_WBITS); // gzip wrapper, trailer checked
  Sha256 digest;
  std::vector<unsigned char> input(gzip_input);
  std::vector<unsigned char> output(unpacked_block);
  std::uint64_t count = 0;
  bool ended = false;
  bool damaged = false;
  std::optional<int> io_error;
  while (!ended && !damaged && !io_error) {
    const ssize_t n = ::read(in, input.data(), input.size());
    if (n < 0) {
      io_error = errno;
      break;
    }
    if (n == 0) {
      damaged = true; // the stream ended before its trailer
      break;
    }
    stream.next_in = input.data();
    stream.avail_in = static_cast<uInt>(n);
    while (stream.avail_in > 0 && !ended && !damaged) {
      stream.next_out = output.data();
      stream.avail_out = static_cast<uInt>(output.size());
      const int result = inflate(&stream, Z_NO_FLUSH);
      if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
        damaged = true;
        break;
      }
      const std::size_t produced = output.size() - stream.avail_out;
      count += produced;
      if (count > part.size) {
        damaged = true;
        break;
      }
      digest.update(output.data(), produced);
      if (!write_all_at(out, reinterpret_cast<const char*>(output.data()), produced,
                        part.offset + count - produced)) {
        io_error = errno;
        break;
      }
      if (result == Z_STREAM_END) {
        // One member only: anything after its trailer is damage.
        ended = true;
        damaged = stream.avail_in > 0;
      } else if (result == Z_BUF_ERROR && produced == 0) {
        break;
      }
    }
  }
  if (ended && !damaged) {
    char extra = 0;
    damaged = ::read(in, &extra, 1) > 0;
  }
  inflateEnd(&stream);
  ::close(in);
  const std::string found = digest.hex();
  if (io_error) {
    return fail(*io_error);
  }
  if (ended && !damaged && count == part.size && found == part.sha256) {
    if (::fsync(out) != 0) {
      return fail(errno);
    }
    ::close(out);
    return true;
  }
  ::close(out);
  return false;
}

} // namespace lanternix::speech
