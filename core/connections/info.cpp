/*
 * Turns what a connected engine handle knows about its server into the JSON answer for the client,
 * adding the tunnel name and account word that the caller passes in.
 */
#include "core/connections/info.hpp"

#include "engines/engine.hpp"

namespace lanternix::core {

namespace json = boost::json;

boost::json::object server_info_json(const engines::Engine& engine,
                                     const std::optional<std::string>& tunnel_name, bool write) {
  const engines::TlsInfo& tls = engine.tls;
  // A missing fingerprint becomes JSON null, so the key is present either way; viaTunnel below
  // works alike.
  json::object tls_json{
      {"encrypted", tls.encrypted},
      {"fingerprint", tls.fingerprint ? json::value(*tls.fingerprint) : json::value(nullptr)},
      {"verified", tls.verified}};
  // The account word follows the caller's write flag, not anything read from the engine.
  return json::object{{"kind", engines::engine_kind_text(engine.kind)},
                      {"version", engine.version},
                      {"major", engine.major},
                      {"minor", engine.minor},
                      {"tls", std::move(tls_json)},
                      {"caps", engines::caps_json(engine.caps)},
                      {"viaTunnel", tunnel_name ? json::value(*tunnel_name) : json::value(nullptr)},
                      {"account", write ? "write" : "read"}};
}

} // namespace lanternix::core
