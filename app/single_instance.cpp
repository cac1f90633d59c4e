#include "app/single_instance.hpp"

#include "app/deep_links.hpp"
#include "base/files.hpp"
#include "base/instance_lock.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <expected>
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace lanternix::app {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A start's arguments, each ended by a NUL byte; more than this is no start of ours.
constexpr std::size_t hand_over_limit = 64 * 1024;
// The first start takes the lock before its window is up and listening; a later start waits
// this long for it to answer.
constexpr auto reach_patience = std::chrono::seconds(10);

std::expected<sockaddr_un, std::string> socket_address(const fs::path& folder) {
  const std::string path = base::instance_socket_path(folder).string();
  sockaddr_un address{};
  if (path.size() >= sizeof(address.sun_path)) {
    return std::unexpected(path + ": the path is too long for a socket");
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

std::expected<base::UniqueFd, std::string> connect_until(const sockaddr_un& address,
                                                         Clock::time_point until) {
  for (;;) {
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
      return fd;
    }
    const int err = errno;
    if (Clock::now() >= until) {
      return std::unexpected(std::string(std::strerror(err)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// The first one closes the connection once it has taken the arguments.
bool wait_for_close(int fd, Clock::time_point until) {
  char ignored[64];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) {
      return false;
    }
    pollfd watched{fd, POLLIN, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      return false;
    }
    const ssize_t got = ::read(fd, ignored, sizeof(ignored));
    if (got == 0) {
      return true;
    }
    if (got < 0 && errno != EINTR) {
      return false;
    }
  }
}

std::expected<void, std::string> hand_over(const fs::path& folder,
                                           std::span<const std::string> arguments) {
  auto address = socket_address(folder);
  if (!address) {
    return std::unexpected(address.error());
  }
  const auto until = Clock::now() + reach_patience;
  auto fd = connect_until(*address, until);
  if (!fd) {
    return std::unexpected(fd.error());
  }
  std::string message;
  for (const auto& argument : arguments) {
    message += argument;
    message += '\0';
  }
  if (message.size() > hand_over_limit || !send_all(fd->get(), message) ||
      ::shutdown(fd->get(), SHUT_WR) != 0 || !wait_for_close(fd->get(), until)) {
    return std::unexpected(std::string("it did not take this start's arguments"));
  }
  return {};
}

std::vector<std::string> split_arguments(std::string_view bytes) {
  std::vector<std::string> arguments;
  while (!bytes.empty()) {
    const auto end = bytes.find('\0');
    arguments.emplace_back(bytes.substr(0, end));
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
  }
  return arguments;
}

struct LaterStart {
  std::shared_ptr<Shell> shell;
  GSocketConnection* connection;
  std::string bytes = std::string(hand_over_limit, '\0');
};

void on_arguments_read(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<LaterStart> start(static_cast<LaterStart*>(data));
  gsize got = 0;
  GError* error = nullptr;
  if (g_input_stream_read_all_finish(G_INPUT_STREAM(source), result, &got, &error)) {
    start->bytes.resize(got);
    on_second_instance(start->shell, split_arguments(start->bytes));
  } else {
    spdlog::warn("a later start could not be read: {}", error->message);
    g_error_free(error);
  }
  g_io_stream_close(G_IO_STREAM(start->connection), nullptr, nullptr);
  g_object_unref(start->connection);
}

// The folder is the user's own and closed to others; the peer's user is checked all the same.
bool peer_is_this_user(GSocketConnection* connection) {
  GCredentials* credentials =
      g_socket_get_credentials(g_socket_connection_get_socket(connection), nullptr);
  if (credentials == nullptr) {
    return false;
  }
  const bool same = g_credentials_get_unix_user(credentials, nullptr) == ::getuid();
  g_object_unref(credentials);
  return same;
}

gboolean on_later_start(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
  if (!peer_is_this_user(connection)) {
    return TRUE; // the connection closes when the service lets it go
  }
  auto* start = new LaterStart{*static_cast<std::shared_ptr<Shell>*>(data),
                               G_SOCKET_CONNECTION(g_object_ref(connection))};
  g_input_stream_read_all_async(g_io_stream_get_input_stream(G_IO_STREAM(connection)),
                                start->bytes.data(), start->bytes.size(), G_PRIORITY_DEFAULT,
                                nullptr, on_arguments_read, start);
  return TRUE;
}

} // namespace

FolderClaim claim_data_folder(const fs::path& folder, std::span<const std::string> arguments) {
  FolderClaim claim;
  if (auto made = base::create_private_dir(folder); !made) {
    spdlog::warn("{}", made.error());
    return claim;
  }
  auto lock = base::take_instance_lock(folder);
  if (lock) {
    claim.lock = std::move(*lock);
    return claim;
  }
  if (!lock.error().held_elsewhere) {
    spdlog::warn("{}", lock.error().message);
    return claim;
  }
  claim.other_runs = true;
  auto handed = hand_over(folder, arguments);
  claim.handed_over = handed.has_value();
  if (!handed) {
    spdlog::error("Lanternix already runs on {} but could not be reached: {}", folder.string(),
                  handed.error());
  }
  return claim;
}

void listen_for_later_starts(const std::shared_ptr<Shell>& shell, const fs::path& folder) {
  auto address = socket_address(folder);
  if (!address) {
    spdlog::warn("later starts are not answered: {}", address.error());
    return;
  }
  // A socket left by an earlier run: this process holds the folder's lock, so it is no one's.
  std::error_code ignored;
  fs::remove(address->sun_path, ignored);
  GSocketService* service = g_socket_service_new();
  GSocketAddress* where = g_unix_socket_address_new(address->sun_path);
  GError* error = nullptr;
  const bool listening =
      g_socket_listener_add_address(G_SOCKET_LISTENER(service), where, G_SOCKET_TYPE_STREAM,
                                    G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error);
  g_object_unref(where);
  if (!listening) {
    spdlog::warn("later starts are not answered: {}", error->message);
    g_error_free(error);
    g_object_unref(service);
    return;
  }
  // The service, like the window, lives until the process ends.
  g_signal_connect_data(service, "incoming", G_CALLBACK(on_later_start),
                        new std::shared_ptr<Shell>(shell),
                        +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Shell>*>(data); },
                        GConnectFlags{});
  g_socket_service_start(service);
}

} // namespace lanternix::app
