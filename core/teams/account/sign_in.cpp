/*
 * Runs a browser sign-in on this computer: account_sign_in makes the secrets, opens a loopback
 * listener, sends the browser to the site and waits for the one-time code, then trades that code
 * and the verifier for an account token. The wait is a race between serve_until_match, which
 * answers one connection after another, and a timer for the whole limit. The listener must be
 * bound before the start address is built, because the address carries its port. The account must
 * be stored before learn_user_id runs, since that step loads it again to add the id.
 */
#include "core/teams/account/sign_in.hpp"

#include "base/async/sockets.hpp"
#include "base/base64.hpp"
#include "base/language.hpp"
#include "base/text.hpp"
#include "cloud/addresses.hpp"
#include "cloud/client.hpp"
#include "cloud/token.hpp"
#include "core/core.hpp"
#include "core/language.hpp"
#include "core/teams/account/account.hpp"
#include "core/teams/account/device_identity.hpp"
#include "core/teams/account/personal_claim.hpp"
#include "core/teams/account/session.hpp"
#include "core/teams/account/workspace_refresh.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <openssl/sha.h>
#include <sodium.h>
#include <spdlog/spdlog.h>

namespace lanternix::core {

namespace asio = boost::asio;
namespace json = boost::json;
using Tcp = asio::ip::tcp;

namespace {

// The raw bytes are wiped once encoded, so only the text leaves. Without padding, 48 bytes give 64
// characters and 16 bytes give 22.
std::string random_base64url(std::size_t bytes) {
  std::vector<unsigned char> buffer(bytes);
  randombytes_buf(buffer.data(), buffer.size());
  std::string text = base::base64url_encode(buffer.data(), buffer.size());
  sodium_memzero(buffer.data(), buffer.size());
  return text;
}

// ---- the callback request ----

std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  // Goes through the query pair by pair and stops at the first match, so "code=a&code=b" gives
  // "a". For the last pair amp is npos, and substr then takes all that remains.
  while (true) {
    const auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    const auto eq = part.find('=');
    // A part without "=" never matches, so a bare "code" counts as absent. Keys are compared as
    // sent; only the value is decoded.
    if (eq != std::string_view::npos && part.substr(0, eq) == key) {
      return base::url_decode(part.substr(eq + 1), base::PlusSign::space);
    }
    if (amp == std::string_view::npos) {
      return std::nullopt;
    }
    query = query.substr(amp + 1);
  }
}

// The code is read even from a request that does not match, so it may be used only when matches is
// true. The two are kept apart because a match without a code ends the wait as cancelled.
struct Callback {
  bool matches = false;
  std::optional<std::string> code;
};

// The second white-space separated word of the line.
std::string_view second_word(std::string_view line) {
  constexpr std::string_view blanks = " \t";
  // For "GET /auth HTTP/1.1" start is 0, end becomes 3, start moves to 4 and the last search ends
  // the word at 9. Once a search finds nothing, npos is passed along, so an empty or one-word line
  // gives an empty view.
  auto start = line.find_first_not_of(blanks);
  auto end = start == std::string_view::npos ? start : line.find_first_of(blanks, start);
  start = end == std::string_view::npos ? end : line.find_first_not_of(blanks, end);
  if (start == std::string_view::npos) {
    return {};
  }
  end = line.find_first_of(blanks, start);
  return line.substr(start, end == std::string_view::npos ? end : end - start);
}

Callback read_callback(std::string_view request, std::string_view app_state) {
  // Only the request line is looked at; headers after the first CR or LF are ignored. The views
  // point into the caller's request, while the returned code is a string of its own.
  const std::string_view target = second_word(request.substr(0, request.find_first_of("\r\n")));
  const auto mark = target.find('?');
  const std::string_view path = target.substr(0, mark);
  const std::string_view query =
      mark == std::string_view::npos ? std::string_view{} : target.substr(mark + 1);
  Callback callback;
  // A missing app_state is an empty optional, which equals no text, so a request without the
  // parameter cannot match. The path must be exactly "/auth": "/auth/" is refused, and
  // "/auth?code=x" is split at the mark first.
  callback.matches = path == "/auth" && query_value(query, "app_state") == app_state;
  callback.code = query_value(query, "code");
  return callback;
}

std::string signed_in_page() {
  const bool english = base::language_is_english();
  const std::string_view lang = english ? "en" : "zh-CN";
  const std::string_view heading = english ? "You’re signed in to Lanternix." : "已登录 Lanternix";
  const std::string_view paragraph = english ? "You can close this tab and go back to Lanternix."
                                             : "可以关掉这个标签页，回到 Lanternix 了。";
  // Doubled braces stand for single ones in the CSS; the three plain pairs take lang, heading and
  // paragraph in that order. Nothing from the request is put into the page.
  return fmt::format(
      "<!doctype html><html lang=\"{}\"><head><meta charset=\"utf-8\"><title>Lanternix</title>"
      "<style>body{{margin:0;min-height:100vh;display:grid;place-items:center;"
      "font:16px/1.5 system-ui,sans-serif;background:#FAFBFE;color:#1D1E20}}"
      "main{{text-align:center;padding:24px}}h1{{font-size:24px;margin:0 0 8px}}"
      "p{{margin:0;opacity:.7}}@media (prefers-color-scheme: dark){{body{{background:#090A0C;"
      "color:#F4F6F8}}}}</style></head><body><main><h1>{}</h1><p>{}</p></main></body></html>",
      lang, heading, paragraph);
}

std::string listener_reply(bool signed_in) {
  const std::string body = signed_in ? signed_in_page() : "Not found";
  // The length is counted in bytes, as Content-Length requires. The Chinese text takes several
  // bytes per character in UTF-8, so a character count would cut the page short.
  return fmt::format("HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
                     "{}\r\nConnection: close\r\n\r\n{}",
                     signed_in ? "200 OK" : "404 Not Found", body.size(), body);
}

// One read of at most 8192 bytes; a failed or slow read counts as an empty request.
asio::awaitable<std::string> read_request(Tcp::socket& socket, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  std::string buffer(8192, '\0');
  asio::steady_timer timer(socket.get_executor(), limit);
  boost::system::error_code error;
  auto read = socket.async_read_some(asio::buffer(buffer),
                                     asio::redirect_error(asio::use_awaitable, error));
  auto timed = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // The operator cancels the side that loses and resumes only when both have ended, so the read no
  // longer touches the buffer afterwards. Index 0 means the read ended first, but redirect_error
  // lets a failed read end normally too, hence the extra test of error.
  auto first = co_await (std::move(read) || std::move(timed));
  if (first.index() != 0 || error) {
    co_return std::string();
  }
  // Cuts the buffer to the bytes received, so the zero bytes it was filled with are not parsed.
  buffer.resize(std::get<0>(first));
  co_return buffer;
}

// Accepts, reads, answers and closes one connection per round, and leaves the loop only on a match
// or a failed accept. The listener is held by reference and must outlive this coroutine.
asio::awaitable<Rpc<std::string>> serve_until_match(Tcp::acceptor& listener, std::string app_state,
                                                    std::chrono::milliseconds read_limit) {
  while (true) {
    auto [error, socket] = co_await base::accept_close_on_exec(listener, listener.get_executor());
    if (error) {
      co_return std::unexpected(
          bilingual_error("cancelled", "登录已取消", "Sign-in was cancelled"));
    }
    // The read limit keeps a connection that sends nothing from holding up the real callback
    // behind it.
    const std::string request = co_await read_request(socket, read_limit);
    const Callback callback = read_callback(request, app_state);
    // The success page needs both the match and the code. A matching request without a code gets
    // the 404 reply and then ends the wait.
    const bool done = callback.matches && callback.code.has_value();
    const std::string reply = listener_reply(done);
    boost::system::error_code write_error;
    // The reply is written before the result is returned, so the browser gets its page before the
    // listener closes. A write error is ignored: the code has already been read, and a tab closed
    // early must not lose the sign-in.
    co_await asio::async_write(socket, asio::buffer(reply),
                               asio::redirect_error(asio::use_awaitable, write_error));
    socket.close(write_error);
    if (callback.matches) {
      if (!callback.code) {
        co_return std::unexpected(
            bilingual_error("cancelled", "登录已取消", "Sign-in was cancelled"));
      }
      co_return *callback.code;
    }
  }
}

// ---- after the exchange ----

std::optional<AccountRec> account_from_exchange(const json::value& body) {
  // Relies on the caller having checked that the body is an object with a text token. The user
  // part may be missing or of another type: name and email then become empty and the picture stays
  // unset. The user id is not taken from here; learn_user_id adds it.
  const json::object& reply = body.get_object();
  AccountRec account;
  account.token = std::string(reply.at("token").get_string());
  const json::value* user = reply.if_contains("user");
  const json::object* fields = user ? user->if_object() : nullptr;
  auto text = [fields](std::string_view key) -> std::optional<std::string> {
    const json::value* value = fields ? fields->if_contains(key) : nullptr;
    return value && value->is_string() ? std::optional<std::string>(value->get_string())
                                       : std::nullopt;
  };
  account.name = text("name").value_or("");
  account.email = text("email").value_or("");
  account.picture = text("picture");
  return account;
}

// Learns the user id from a fresh cloud token; a failed refresh leaves the account without one.
asio::awaitable<void> learn_user_id(std::shared_ptr<Core> core) {
  auto token = co_await cloud_token(core);
  if (!token) {
    co_return;
  }
  const json::value payload = cloud::jwt_payload(*token);
  const json::value* sub = payload.is_object() ? payload.get_object().if_contains("sub") : nullptr;
  // The account is loaded after the wait, not before it: a refresh can delete the stored account,
  // and writing back an older copy would restore it.
  auto account = load_account(*core);
  if (sub && sub->is_string() && account) {
    account->user_id = std::string(sub->get_string());
    store_account(*core, account);
  }
}

} // namespace

// Hashes the verifier's text, not the bytes it was encoded from, and encodes the 32 raw digest
// bytes rather than hex, giving 43 characters.
std::string s256_of(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base::base64url_encode(digest, sizeof digest);
}

SignInSecrets make_sign_in_secrets() {
  SignInSecrets secrets;
  secrets.verifier = random_base64url(48);
  // The challenge must come from the very text that is later sent as the verifier, or the site
  // cannot match the two.
  secrets.challenge = s256_of(secrets.verifier);
  secrets.app_state = random_base64url(16);
  return secrets;
}

std::string sign_in_start_url(std::string_view site, std::string_view platform,
                              std::string_view return_address, const SignInSecrets& secrets) {
  // Only the return address is encoded, because it holds ":" and "/". The challenge and app state
  // use the base64url alphabet, which is plain text in a query.
  return fmt::format("{}/api/auth/google/start?app=lanternix&platform={}&return={}&challenge={}"
                     "&app_state={}",
                     site, platform, base::url_encode(return_address), secrets.challenge,
                     secrets.app_state);
}

asio::awaitable<Rpc<std::string>> wait_for_callback(Tcp::acceptor& listener, std::string app_state,
                                                    std::chrono::milliseconds limit,
                                                    std::chrono::milliseconds read_limit) {
  using namespace asio::experimental::awaitable_operators;
  // This timer covers the whole wait, however many stray requests are answered meanwhile, while
  // read_limit starts anew for each connection.
  asio::steady_timer timer(listener.get_executor(), limit);
  auto serving = serve_until_match(listener, std::move(app_state), read_limit);
  auto timed = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto first = co_await (std::move(serving) || std::move(timed));
  // Index 1 is the timer. Otherwise the server side ended first, and its result, a code or a
  // cancelled error, is passed on as it is.
  if (first.index() == 1) {
    co_return std::unexpected(
        bilingual_error("timeout", "登录超时，请重试", "Sign-in timed out — please try again"));
  }
  co_return std::move(std::get<0>(first));
}

asio::awaitable<RpcResult> account_sign_in(std::shared_ptr<Core> core) {
  const SignInSecrets secrets = make_sign_in_secrets();
  // The listener, its reads and its timers all run on one strand: the races between an answer
  // and a time-out complete on whichever worker is free, and must not run at the same time.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  Tcp::acceptor listener(strand);
  boost::system::error_code error;
  error = base::open_close_on_exec(listener, Tcp::v4());
  if (!error) {
    // Bound to loopback, so other computers cannot connect. Port 0 lets the system pick a free
    // one, which is read back below.
    listener.bind(Tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0), error);
  }
  if (!error) {
    listener.listen(asio::socket_base::max_listen_connections, error);
  }
  // local_endpoint can set error as well, so the one test below covers opening, binding, listening
  // and reading the port.
  const auto port = error ? 0 : listener.local_endpoint(error).port();
  if (error) {
    co_return std::unexpected(rpc_error("internal", error.message()));
  }
  const std::string return_address = fmt::format("http://127.0.0.1:{}/auth", port);
  const std::string start =
      sign_in_start_url(cloud::site_base_url(), core->desktop->platform(), return_address, secrets);
  if (auto opened = core->desktop->open_url(start); !opened) {
    // No browser opens from here (a remote session, a missing handler): the person opens the
    // address in a browser of this computer by hand, and the wait below takes its callback.
    spdlog::info("sign-in: no browser opened ({}); showing the address instead", opened.error());
    core->events->emit(RequestScope{}, "signInAddress",
                       json::object{{"url", start},
                                    {"reason", pick_text("这台电脑打不开浏览器：请复制这个地址，"
                                                         "在这台电脑的浏览器里打开，完成登录",
                                                         "No browser could be opened from here: "
                                                         "copy this address, open it in a browser "
                                                         "on this computer and sign in there")}});
  }
  const auto& timings = core->cloud.timings;
  // An awaitable does not start until it is awaited or spawned, so creating it here runs nothing
  // yet; co_spawn below starts it on the strand. This frame stays suspended meanwhile, which keeps
  // the listener alive for it.
  auto waiting = wait_for_callback(listener, secrets.app_state,
                                   std::chrono::milliseconds(timings.sign_in_limit_ms.load()),
                                   std::chrono::milliseconds(timings.callback_read_ms.load()));
  auto code = co_await asio::co_spawn(strand, std::move(waiting), asio::use_awaitable);
  // The port is closed before the exchange, on success and failure alike. The close error is not
  // looked at.
  listener.close(error);
  if (!code) {
    co_return std::unexpected(code.error());
  }

  // No bearer token is sent, as the account token is what this call fetches. The verifier leaves
  // the program only here; the browser has seen just its hash.
  cloud::HttpRequest exchange{"POST", cloud::site_base_url() + "/api/apps/token", std::nullopt,
                              json::value{{"code", *code}, {"verifier", secrets.verifier}}};
  auto reply = co_await cloud::shared_cloud_client().send(std::move(exchange));
  if (!reply) {
    co_return std::unexpected(to_rpc(cloud::transport_error_to_rpc(reply.error())));
  }
  const json::value& body = reply->body;
  if (body.is_null()) {
    co_return std::unexpected(
        bilingual_error("network", "登录失败，请重试", "Sign-in failed — please try again"));
  }
  // This check is what account_from_exchange depends on: past it, the body is an object and its
  // token is text.
  const json::value* token = body.is_object() ? body.get_object().if_contains("token") : nullptr;
  if (token == nullptr || !token->is_string()) {
    co_return std::unexpected(
        bilingual_error("auth", "登录失败，请重试", "Sign-in failed — please try again"));
  }
  store_account(*core, account_from_exchange(body));

  // From here on nothing ends the sign-in.
  co_await learn_user_id(core);
  (void)co_await register_device(core);
  claim_personal_workspace(*core);
  announce_account_change(*core);
  // Screens showing "personal" move to the account's own Personal workspace. The last field is
  // false, so no "tree" event is sent on sign-in.
  AccountSwitch moved{{"personal"}, personal_workspace_id(*core), false};
  co_await show_account_workspaces(core, std::move(moved));
  co_return account_summary(*core);
}

} // namespace lanternix::core
