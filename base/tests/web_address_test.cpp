/*
 * Feeds tables of addresses to the host, origin and plain-HTTP checks and compares each answer
 * with the expected one. An empty host or origin stands for an address that was refused, and a
 * refused address is also expected to fail the plain-HTTP and same-origin checks.
 */
#include "base/web_address.hpp"

#include <gtest/gtest.h>

namespace lanternix::base {
namespace {

TEST(WebAddress, TheHostAndWherePlainHttpMayGo) {
  const struct {
    const char* url;
    const char* host;
    bool plain_allowed;
  } cases[] = {
      {"https://api.example.com/v1", "api.example.com", true},
      {"HTTPS://API.Example.com:8443", "api.example.com", true},
      {"http://127.0.0.1:8080/v1", "127.0.0.1", true},
      {"http://127.2.3.4/x", "127.2.3.4", true},
      {"http://LocalHost/x", "localhost", true},
      {"http://[::1]:80/x", "::1", true},
      {"http://api.example.com/v1", "api.example.com", false},
      {"http://127.0.0.1.evil.example/x", "127.0.0.1.evil.example", false},
      {"http://128.0.0.1/x", "128.0.0.1", false},
      {"http://[::2]/x", "::2", false},
      {"http://127.0.0.1@evil.example/x", "", false},
      {"https://user@api.example.com/", "", false},
      {"ftp://127.0.0.1/x", "", false},
      {"127.0.0.1:80", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(web_address_host(c.url), c.host) << c.url;
    EXPECT_EQ(plain_http_allowed(c.url), c.plain_allowed) << c.url;
  }
}

// A stored key goes only where it was entered: the same scheme, host and port, the scheme's own
// port written or not; anything the reader cannot place has no origin and matches nothing.
TEST(WebAddress, TheOriginIsSchemeHostAndPort) {
  // Different spellings must give one origin: letter case, a leading zero in the port ("08080")
  // and a bare ":" all disappear. Ports 0 and 65536 sit just outside the range, and the
  // twenty-digit port would overflow a 64-bit number if it were summed unchecked.
  const struct {
    const char* url;
    const char* origin;
  } cases[] = {
      {"https://api.example.com/v1", "https://api.example.com:443"},
      {"HTTPS://API.Example.com:443/anthropic", "https://api.example.com:443"},
      {"https://api.example.com:8443", "https://api.example.com:8443"},
      {"http://127.0.0.1:08080/x?y", "http://127.0.0.1:8080"},
      {"http://localhost", "http://localhost:80"},
      {"http://localhost:/x", "http://localhost:80"},
      {"http://[::1]:9000/x", "http://[::1]:9000"},
      {"https://[::1]", "https://[::1]:443"},
      {"https://api.example.com:0/", ""},
      {"https://api.example.com:65536/", ""},
      {"https://api.example.com:99999999999999999999/", ""},
      {"https://api.example.com:44x/", ""},
      {"https://[::1]x/", ""},
      {"https://user@api.example.com/", ""},
      {"ftp://api.example.com/", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(web_address_origin(c.url), c.origin) << c.url;
  }
  // The last two pairs are identical texts that still do not match, because neither has an origin;
  // equality of the texts alone must not be enough.
  const struct {
    const char* a;
    const char* b;
    bool same;
  } pairs[] = {
      {"https://api.example.com/v1", "https://API.example.com:443/other", true},
      {"https://api.example.com", "https://api.example.com:8443", false},
      {"https://api.example.com", "http://api.example.com", false},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9001", false},
      {"https://api.example.com", "https://api.example.com.evil.example", false},
      {"http://a@b.example", "http://a@b.example", false},
      {"", "", false},
  };
  for (const auto& c : pairs) {
    EXPECT_EQ(same_web_origin(c.a, c.b), c.same) << c.a << " " << c.b;
  }
}

} // namespace
} // namespace lanternix::base
