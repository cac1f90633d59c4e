// A stand-in for the vendor site's OAuth side on loopback (plain HTTP): it publishes the signing
// key set at /.well-known/jwks.json, mints access tokens signed with its own P-256 key, and answers
// the grant API (GET /api/oauth/grants, DELETE /api/oauth/grants/{id}). Every request is recorded
// as "METHOD target"; the key set's reply can be replaced to script faults, and `stop` takes the
// site off the network.
#pragma once

#include "testing/peers/thread_listener.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lanternix::testing {

struct IssuerReply {
  unsigned status = 200;
  std::string body;
};

enum class SignatureForm { raw, der };

class OAuthIssuer {
public:
  // Listens at once, with a fresh key under the id "k1".
  OAuthIssuer();
  OAuthIssuer(const OAuthIssuer&) = delete;
  OAuthIssuer& operator=(const OAuthIssuer&) = delete;
  ~OAuthIssuer();

  std::uint16_t port() const;
  std::string base_url() const; // "http://127.0.0.1:{port}"

  // The public key as a JWK object with the given id.
  boost::json::object public_jwk(const std::string& kid) const;

  // Header {"alg":"ES256","kid":"k1"} unless given; signed with the issuer's key.
  std::string mint(const boost::json::object& claims,
                   std::optional<boost::json::object> header = std::nullopt,
                   SignatureForm form = SignatureForm::raw) const;

  // Replaces the key set's reply; none restores {"keys":[public_jwk("k1")]}.
  void set_key_set(std::optional<IssuerReply> reply);
  std::size_t key_set_fetches() const;

  // The grant list GET /api/oauth/grants answers as {"grants": ...}.
  void set_grants(boost::json::array grants);
  std::vector<std::string> requests() const;

  // Stops listening and serving; the port refuses connections from now on.
  void stop();

  struct State;

private:
  std::shared_ptr<State> state_;
  std::unique_ptr<ThreadListener> listener_; // last: stops serving before the state goes
};

} // namespace lanternix::testing
