/*
 * Keeps the TLS memory in the store's pins table: remember_tls writes the endpoint after an
 * encrypted connect, and tls_seen compares that text exactly with the endpoint asked about, so
 * both sides must build it with tls_memory_endpoint.
 */
#include "core/connections/tls_memory.hpp"

#include "core/store/store.hpp"
#include "core/workspaces/sealing.hpp"

namespace lanternix::core {

namespace {

// A pin of its own kind: the connection id as target, the endpoint reached over TLS as value.
constexpr std::string_view memory_kind = "tls";

} // namespace

std::string tls_memory_endpoint(std::string_view host, std::uint16_t port) {
  return std::string(host) + ":" + std::to_string(port);
}

Rpc<bool> tls_seen(Store& store, std::string_view conn_id, std::string_view endpoint) {
  // The kind belongs in the condition because SSH host-key pins sit in the same table under the
  // kind "ssh".
  auto rows = store.query(
      "SELECT fp FROM pins WHERE kind = ? AND target = ?",
      [](const sqlite::Statement& row) { return row.column_text(0); }, memory_kind, conn_id);
  if (!rows) {
    return std::unexpected(rows.error());
  }
  // No row and a row for another endpoint both answer false: with "db:5432" remembered, "db:5433"
  // counts as never seen.
  return !rows->empty() && rows->front() == endpoint;
}

Rpc<void> remember_tls(Store& store, std::string_view conn_id, std::string_view endpoint,
                       const engines::TlsInfo& tls) {
  if (!tls.encrypted) {
    return {};
  }
  return pin_put(store, memory_kind, conn_id, endpoint);
}

RpcError tls_downgrade_error() {
  return bilingual_error(
      "tls_required",
      "这个服务器以前用 TLS 加密连接，现在却只提供明文——可能有中间人，已拒绝连接。"
      "如果服务器确实关闭了 TLS，请把连接的 TLS 设为“disable”",
      "This server used TLS before and now offers only plain text — possible "
      "man-in-the-middle; connection refused. If the server really dropped TLS, set the "
      "connection's TLS to \"disable\"");
}

} // namespace lanternix::core
