/*
 * Answers HTTP requests on a loopback port from one shared state, and signs tokens with the key
 * that state creates. The listener passes a connection's descriptor to serve, which reads requests
 * in a loop and asks State::answer for each reply. The setters and getters used by a test take the
 * same mutex as answer. Minting and the public key need no lock, because the key stays the same
 * for the life of the state.
 */
#include "testing/peers/oauth_issuer.hpp"

#include "base/base64.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <mutex>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <stdexcept>

namespace lanternix::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;
using Tcp = asio::ip::tcp;

namespace {

// The caller owns the returned key; State frees it in its destructor. Throwing on failure keeps a
// null key out of State, so the code that uses the key does not test for one.
EVP_PKEY* new_p256_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) {
    throw std::runtime_error("cannot make a P-256 key");
  }
  return key;
}

// r||s, 32 bytes each, from OpenSSL's DER signature.
std::string raw_signature(const std::string& der) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* signature = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size()));
  std::string raw(64, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  // DER integers carry no padding, so each number is padded on the left to a fixed width. An r of
  // 31 significant bytes becomes one zero byte and those 31, and s still starts at offset 32.
  BN_bn2binpad(ECDSA_SIG_get0_r(signature), out, 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(signature), out + 32, 32);
  ECDSA_SIG_free(signature);
  return raw;
}

} // namespace

struct OAuthIssuer::State {
  mutable std::mutex mutex;
  EVP_PKEY* key = new_p256_key();
  std::optional<IssuerReply> key_set;
  std::size_t key_set_fetches = 0;
  json::array grants;
  std::vector<std::string> requests;

  ~State() { EVP_PKEY_free(key); }

  // Must not lock the mutex: answer calls this while holding it, and a second lock on the same
  // thread would deadlock.
  json::object jwk(const std::string& kid) const {
    unsigned char point[65] = {};
    std::size_t length = 0;
    // The public key arrives as an uncompressed point of 65 bytes: one format byte, x at offset 1
    // and y at offset 33.
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length);
    const auto* bytes = reinterpret_cast<const char*>(point);
    return json::object{{"kty", "EC"},
                        {"crv", "P-256"},
                        {"kid", kid},
                        {"x", base::base64url_encode(std::string_view(bytes + 1, 32))},
                        {"y", base::base64url_encode(std::string_view(bytes + 33, 32))},
                        {"alg", "ES256"},
                        {"use", "sig"}};
  }

  std::string sign(std::string_view text) const {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    std::size_t length = 0;
    EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key);
    // With no output buffer this call just reports the largest size the signature can take.
    EVP_DigestSign(context, nullptr, &length, reinterpret_cast<const unsigned char*>(text.data()),
                   text.size());
    std::string der(length, '\0');
    EVP_DigestSign(context, reinterpret_cast<unsigned char*>(der.data()), &length,
                   reinterpret_cast<const unsigned char*>(text.data()), text.size());
    EVP_MD_CTX_free(context);
    // A DER signature varies in length, so the string is cut to the length the second call wrote.
    der.resize(length);
    return der;
  }

  IssuerReply answer(const std::string& method, const std::string& target) {
    std::lock_guard lock(mutex);
    // The record keeps the query string, while the routing below works on the path without it.
    requests.push_back(method + " " + target);
    const std::string path = target.substr(0, target.find('?'));
    if (method == "GET" && path == "/.well-known/jwks.json") {
      // Counted before the scripted reply is looked at, so replaced replies count as fetches too.
      ++key_set_fetches;
      if (key_set) {
        return *key_set;
      }
      return IssuerReply{200, json::serialize(json::object{{"keys", json::array{jwk("k1")}}})};
    }
    if (method == "GET" && path == "/api/oauth/grants") {
      return IssuerReply{200, json::serialize(json::object{{"grants", grants}})};
    }
    // The prefix ends in a slash, so a DELETE on the list itself falls through to the 404.
    if (method == "DELETE" && path.starts_with("/api/oauth/grants/")) {
      return IssuerReply{204, ""};
    }
    return IssuerReply{404, R"({"error":"not found"})"};
  }
};

namespace {

void serve(OAuthIssuer::State& state, int fd) {
  asio::io_context io;
  Tcp::socket socket(io);
  boost::system::error_code error;
  socket.assign(Tcp::v4(), fd, error);
  // Lives outside the loop because a read may take in bytes of the next request, which the next
  // pass then needs.
  boost::beast::flat_buffer buffer;
  while (!error) {
    http::request<http::string_body> request;
    http::read(socket, buffer, request, error);
    if (error) {
      break;
    }
    IssuerReply reply =
        state.answer(std::string(request.method_string()), std::string(request.target()));
    const std::string head = fmt::format(
        "HTTP/1.1 {} Status\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n",
        reply.status, reply.body.size());
    asio::write(socket, asio::buffer(head + reply.body), error);
  }
  if (socket.is_open()) {
    // Gives the descriptor up without closing it; otherwise the socket's destructor would close a
    // descriptor the listener still owns.
    socket.release(error);
  }
}

} // namespace

OAuthIssuer::OAuthIssuer() : state_(std::make_shared<State>()) {
  // The handler holds its own reference to the state, so the state lasts as long as the handler
  // does.
  listener_ = std::make_unique<ThreadListener>(
      [state = state_](ThreadListener&, int fd) { serve(*state, fd); });
}

OAuthIssuer::~OAuthIssuer() = default;

std::uint16_t OAuthIssuer::port() const {
  return listener_ ? listener_->port() : 0;
}

std::string OAuthIssuer::base_url() const {
  return fmt::format("http://127.0.0.1:{}", port());
}

json::object OAuthIssuer::public_jwk(const std::string& kid) const {
  return state_->jwk(kid);
}

std::string OAuthIssuer::mint(const json::object& claims, std::optional<json::object> header,
                              SignatureForm form) const {
  // A given header replaces the default as a whole and nothing is merged in: passing just a "kid"
  // leaves the token without "alg".
  const json::object chosen = header.value_or(json::object{{"alg", "ES256"}, {"kid", "k1"}});
  const std::string signed_text = base::base64url_encode(json::serialize(chosen)) + "." +
                                  base::base64url_encode(json::serialize(claims));
  const std::string der = state_->sign(signed_text);
  return signed_text + "." +
         base::base64url_encode(form == SignatureForm::der ? der : raw_signature(der));
}

void OAuthIssuer::set_key_set(std::optional<IssuerReply> reply) {
  std::lock_guard lock(state_->mutex);
  state_->key_set = std::move(reply);
}

std::size_t OAuthIssuer::key_set_fetches() const {
  std::lock_guard lock(state_->mutex);
  return state_->key_set_fetches;
}

void OAuthIssuer::set_grants(json::array grants) {
  std::lock_guard lock(state_->mutex);
  state_->grants = std::move(grants);
}

std::vector<std::string> OAuthIssuer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

void OAuthIssuer::stop() {
  // Only the listener goes. The state remains, so requests and fetch counts can still be read and
  // tokens minted, while port() returns 0.
  listener_.reset();
}

} // namespace lanternix::testing
