// The SSH step of a pooled connection. This build has no SSH tunnels in the core yet, so a
// connection that names one is refused rather than opened directly: going around the tunnel
// would send the credentials along another network path than the one the user chose.
#include "core/conn_config.hpp"

namespace lanternix::core {

boost::asio::awaitable<Rpc<std::optional<std::string>>>
route_through_tunnel(std::shared_ptr<Core>, RequestScope, std::string, engines::ConnParams&) {
  co_return std::unexpected(bilingual_error("unavailable", "这个版本还不能经由 SSH 隧道连接",
                                            "Connections through an SSH tunnel are not "
                                            "available in this version"));
}

} // namespace lanternix::core
