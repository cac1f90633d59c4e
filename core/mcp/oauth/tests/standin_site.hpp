// The vendor site as the OAuth tests reach it: key sets over the real HTTP fetch, the site's API
// straight to the OAuth stand-in.
#pragma once

#include "base/async/blocking.hpp"
#include "core/mcp/oauth/site.hpp"
#include "mcp/tests/http_client.hpp"

#include <boost/json/parse.hpp>
#include <chrono>
#include <expected>
#include <fmt/format.h>
#include <memory>
#include <string>

namespace lanternix::core::test {

// Key sets over the real HTTP fetch; the site's API straight to the stand-in, as the signed-in
// account would ask it.
class StandInSite : public OAuthSite {
public:
  explicit StandInSite(std::uint16_t port) : port_(port) {}

  boost::asio::awaitable<std::expected<SiteReply, std::string>>
  get(std::string url, std::chrono::seconds limit) override {
    co_return co_await fetch_->get(std::move(url), limit);
  }
  bool signed_in() override { return true; }
  boost::asio::awaitable<std::expected<boost::json::value, std::string>>
  api(std::string method, std::string path, std::chrono::seconds) override {
    auto job = [port = port_, method = std::move(method), path = std::move(path)] {
      return mcp::test::send(port, mcp::test::Sent{method, path, ""});
    };
    auto answer = co_await base::run_blocking(std::move(job));
    if (!answer) {
      co_return std::unexpected(answer.error());
    }
    if (answer->status >= 300) {
      co_return std::unexpected(fmt::format("HTTP {}", answer->status));
    }
    co_return answer->body.empty() ? boost::json::value(nullptr) : boost::json::parse(answer->body);
  }

private:
  std::uint16_t port_;
  std::shared_ptr<OAuthSite> fetch_ = default_oauth_site();
};

} // namespace lanternix::core::test
