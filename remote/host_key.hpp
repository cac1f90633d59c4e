// The computer's long-lived P-256 identity as the host state stores it: a JSON Web Key that
// also carries the Web Crypto members "key_ops" and "ext", next to the public key's base64url
// text, and the checks that a stored key is whole and consistent before the host uses it.
#pragma once

#include "remote/p256.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <expected>
#include <string>

namespace lanternix::remote {

struct HostKey {
  SecretKey secret;
  PublicKeyBytes public_key{};
};

// {"jwk": {"key_ops": ["deriveBits"], "ext": true, "kty": "EC", "x", "y", "crv": "P-256", "d"},
//  "pub"}, in that order.
boost::json::object host_key_record(const HostKey& key);

// The key, or the first check that failed: "no jwk", "no pub", "not a P-256 key", "JWK without
// {d|x|y}", "bad base64url", "bad private key", "the JWK's public part is not its key's", "the
// public key is not the JWK's". "key_ops" and "ext" are not read.
std::expected<HostKey, std::string> load_host_key(const boost::json::value& record);

} // namespace lanternix::remote
