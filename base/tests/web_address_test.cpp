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

} // namespace
} // namespace lanternix::base
