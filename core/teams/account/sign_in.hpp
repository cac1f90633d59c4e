// "account.signIn": the browser sign-in of the vendor account.
//
// The site is opened in the user's browser with a PKCE challenge and a random app state; it
// sends the browser back to a one-shot listener on 127.0.0.1 with a one-time code, which is
// exchanged, with the verifier, for the account token. The listener answers only a request for
// /auth carrying the app state it made; anything else (a page icon, a stray or forged request)
// gets 404 and the wait goes on, up to the sign-in limit. Nothing is stored before the
// exchange succeeds; after it, the account is stored, the session learns its user id, this
// computer registers as a device, the signed-out Personal workspace is claimed, and every
// screen showing it moves to the account's own.
#pragma once

#include "core/rpc_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace lanternix::core {

struct Core;

// The values of one sign-in: 48 random bytes as the verifier, its S256 challenge and 16 random
// bytes as the app state, all base64url without padding.
struct SignInSecrets {
  std::string verifier;
  std::string challenge;
  std::string app_state;
};
SignInSecrets make_sign_in_secrets();
std::string s256_of(std::string_view verifier);

// "{site}/api/auth/google/start?app=lanternix&platform={}&return={}&challenge={}&app_state={}".
std::string sign_in_start_url(std::string_view site, std::string_view platform,
                              std::string_view return_address, const SignInSecrets& secrets);

// The callback's code, or the error that ends the wait: "cancelled" when accepting fails or the
// matching callback has no code, "timeout" when nothing matched within the limit.
boost::asio::awaitable<Rpc<std::string>> wait_for_callback(boost::asio::ip::tcp::acceptor& listener,
                                                           std::string app_state,
                                                           std::chrono::milliseconds limit,
                                                           std::chrono::milliseconds read_limit);

boost::asio::awaitable<RpcResult> account_sign_in(std::shared_ptr<Core> core);

} // namespace lanternix::core
