// libcurl's sockets opened close-on-exec.
//
// libcurl makes its sockets with socket(2) as it is, so a connection it holds (a download, a
// pooled connection kept for the next request) would be inherited by every program this one
// starts. Header-only: the libraries that use libcurl link it, base does not.
#pragma once

#include <curl/curl.h>
#include <sys/socket.h>

namespace lanternix::base {

inline curl_socket_t open_curl_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Every socket the handle opens from now on is made close-on-exec.
inline void open_sockets_close_on_exec(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open_curl_socket);
}

} // namespace lanternix::base
