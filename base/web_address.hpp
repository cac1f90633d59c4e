// What the program asks of an http(s) address before anything is sent to it: its host, and
// whether plain HTTP may go there. Plain HTTP crosses no network only when the host is this
// computer's loopback interface, so that is the one place it may carry a key or a token.
#pragma once

#include <string>
#include <string_view>

namespace lanternix::base {

// The host of an "http://" or "https://" address (the scheme in any case), lower-cased and without
// the brackets round an IPv6 literal; empty for anything else, and for an address with user
// information ("user@host"), which could hide the real host from a reader.
std::string web_address_host(std::string_view url);

// The origin of an "http://" or "https://" address as a browser draws it: the scheme, the host (as
// `web_address_host`) and the port, the scheme's own when none is written ("https://h:443");
// empty when there is no host or the port is not a number from 1 to 65535.
std::string web_address_origin(std::string_view url);

// Whether two addresses share one origin: what was entered for one may go to the other.
bool same_web_origin(std::string_view a, std::string_view b);

// "localhost", any address of 127.0.0.0/8 and ::1.
bool is_loopback_host(std::string_view host);

// True for "https://" addresses and for "http://" ones whose host is loopback.
bool plain_http_allowed(std::string_view url);

} // namespace lanternix::base
