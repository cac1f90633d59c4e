// This computer as a device of the signed-in account: its device id, its X25519 key pair, the
// label it registers under, and the registration with the workspace API.
//
// Each account that signs in here has an identity of its own (kv "device_id:{user}", secret
// "device_key:{user}"); the unsuffixed pair is the identity while signed out. The first account
// with a user id takes over the unsuffixed identity once, so what was registered and granted to
// this computer before stays valid; every later account starts afresh. Identities are made on
// first use, once per scope even when two tasks ask together, and survive sign-out unless the
// sign-out removes the device.
#pragma once

#include "core/rpc_error.hpp"
#include "seal/keys.hpp"

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

namespace lanternix::core {

struct Core;

// ":" and the signed-in user id, or empty; performs the one-time take-over.
std::string device_scope_suffix(Core& core);

// This computer's device id in the current scope (a random UUID), made on first use.
std::string device_id(Core& core);
// This computer's key pair in the current scope, made on first use; a stored key that does not
// open to 32 bytes is replaced.
seal::KeyPair device_key_pair(Core& core);
// The public key as standard Base64 without padding.
std::string device_key_helper(Core& core);

// The current scope has a device id stored already.
bool device_identity_stored(Core& core);

// Deletes the current scope's device id and key (sign-out with device removal).
void delete_device_identity(Core& core);

// HOSTNAME when set and not empty, else the `hostname` command's output, else "computer".
std::string host_name();

// POST /v1/devices {id, publicKey, label "{host} · linux"}: the cloud's reply or its error.
boost::asio::awaitable<RpcResult> register_device(std::shared_ptr<Core> core);

} // namespace lanternix::core
