/*
 * Makes, stores, lists and checks the bearer tokens that admit callers to the MCP servers. Tokens
 * made by create_token live in the mcp_tokens table as a hash beside a JSON record, and
 * lookup_token finds them by hashing the text presented. Each successful lookup leaves a time
 * stamp in the store's backlog, so list_tokens and load_token write that backlog before they read.
 * Agent tokens are kept apart, in two maps in core.mcp guarded by its mutex: one from hash to
 * origin, the other from tab to token text.
 */
#include "core/mcp/tokens.hpp"

#include "base/json_text.hpp"
#include "base/time.hpp"
#include "core/core.hpp"
#include "core/mcp/oauth/site.hpp"
#include "core/params.hpp"
#include "core/store/records.hpp"
#include "core/workspaces/spaces.hpp"
#include "core/workspaces/text.hpp"

#include <chrono>
#include <fmt/format.h>
#include <mutex>
#include <sodium.h>

namespace lanternix::core {

namespace json = boost::json;

namespace {

// 57 characters, without I, O, l, 0 and 1, which are easily misread.
constexpr std::string_view token_alphabet =
    "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";

// The view points into the object, or at the fallback, so it must not outlive either. A member of
// another type counts as missing.
std::string_view text_member(const json::object& object, std::string_view name,
                             std::string_view fallback = {}) {
  const auto* member = object.if_contains(name);
  return member && member->is_string() ? std::string_view(member->get_string()) : fallback;
}

// Whether an expiry text still lies ahead of (or at) now. Texts that do not read as times are
// compared byte by byte, as they were written.
bool still_valid(const json::value* expires_at, const std::string& now_text) {
  // A missing or null expiry means that the token does not expire; create_token stores null when
  // no days are given.
  if (expires_at == nullptr || !expires_at->is_string()) {
    return true;
  }
  std::string_view text = expires_at->get_string();
  auto at = base::parse_rfc3339(text);
  auto now = base::parse_rfc3339(now_text);
  if (at && now) {
    return *at >= *now;
  }
  return text >= std::string_view(now_text);
}

// Every lookup stamps its token; the stamp reaches the store off the caller's path, with the
// history rows waiting beside it.
void stamp_token(Core& core, const std::string& id, std::string stamp) {
  // Keyed by id, so several uses before the backlog is written leave one entry with the latest
  // time.
  add_to_store_backlog(core, [&](StoreBacklog& backlog) {
    backlog.token_stamps.insert_or_assign(id, std::move(stamp));
  });
}

// An id without a record still gets an answer, with an empty name and the kind "personal", so a
// token whose workspace is gone can be shown.
json::object workspace_member(Core& core, std::string_view id) {
  auto record = core.workspaces.record(id);
  json::object shown;
  shown["id"] = id;
  shown["name"] = record ? workspace_display_name(*record) : std::string();
  shown["kind"] = record && record->team ? "team" : "personal";
  return shown;
}

} // namespace

// Each of forty random bytes picks one character by its remainder: byte 60 gives 60 % 57 = 3,
// which is D. The result is the prefix followed by forty characters.
std::string new_token_text(std::string_view prefix) {
  unsigned char bytes[40];
  randombytes_buf(bytes, sizeof bytes);
  std::string text(prefix);
  for (unsigned char byte : bytes) {
    text += token_alphabet[byte % token_alphabet.size()];
  }
  // The text could be worked out again from these bytes, so they are wiped with a call that the
  // compiler may not drop.
  sodium_memzero(bytes, sizeof bytes);
  return text;
}

// Gives 64 lowercase hex digits for the 32 bytes; a first byte of 0xba becomes "ba". There is no
// salt, because tokens are found by an equal hash, so the same text must give the same digits
// every time.
std::string token_hash(std::string_view text) {
  // Every MCP request hashes its token: libsodium's SHA-256 is called directly, where OpenSSL's
  // would fetch its algorithm from the provider table each time, and the digits are written
  // directly, not formatted.
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  constexpr std::string_view digits = "0123456789abcdef";
  std::string hex(2 * sizeof digest, '0');
  for (std::size_t i = 0; i < sizeof digest; ++i) {
    hex[2 * i] = digits[digest[i] >> 4];
    hex[2 * i + 1] = digits[digest[i] & 0x0f];
  }
  return hex;
}

// Checks the name, then the workspace's kind, then the tokens already there, and inserts the new
// row last. The reply carries the token's text, which cannot be had again from the store.
Rpc<json::value> create_token(Core& core, const RequestScope& scope, const json::value& params) {
  std::string workspace_id;
  bool team = false;
  std::vector<std::string> env_ids;
  {
    auto workspace = current_workspace(core, scope);
    workspace_id = workspace->id;
    team = workspace->team;
    for (const auto& env : workspace->envs) {
      env_ids.push_back(env.id);
    }
  }
  // Params that are not an object are treated as empty and end in the missing name error. It is
  // static so that the reference below stays valid.
  static const json::object no_params;
  const json::object& given = params.is_object() ? params.get_object() : no_params;
  const json::value* given_name = given.if_contains("name");
  auto name = given_name ? trimmed_text(*given_name) : std::nullopt;
  if (!name) {
    return std::unexpected(bilingual_error("bad_request", "请给 token 起个名字（比如 Claude Code）",
                                           "Name the token (e.g. Claude Code)"));
  }
  const json::value* kind_param = given.if_contains("kind");
  const bool cli = kind_param && kind_param->is_string() && kind_param->get_string() == "cli";
  const std::string now = base::rfc3339_now();
  if (!cli && team) {
    return std::unexpected(bilingual_error(
        "oauth_only",
        "团队工作区不用个人 token：在 设置 → MCP 复制这个团队的地址，Claude Code 会经 {} "
        "授权（只给这个团队）",
        "Team workspaces don't use personal tokens: copy this team's address in Settings → MCP "
        "— Claude Code authorizes through {}, for this team only",
        {site_display_name()}));
  }
  // Covers the current workspace alone, so tokens of other workspaces neither block the new one
  // nor get revoked.
  auto existing = list_tokens(core, scope, false);
  if (!existing) {
    return std::unexpected(existing.error());
  }
  // The two kinds follow different rules. A personal token is refused while another is valid,
  // though an expired one does not count; a cli token takes the place of the earlier cli tokens,
  // which are deleted here.
  if (!cli) {
    for (const auto& doc : *existing) {
      const auto& token = doc.get_object();
      const auto* kind = token.if_contains("kind");
      if (kind && kind->is_string() && kind->get_string() == "cli") {
        continue;
      }
      if (still_valid(token.if_contains("expiresAt"), now)) {
        return std::unexpected(bilingual_error(
            "bad_request", "个人工作区可以有 1 个个人 token：先吊销现有的",
            "A Personal workspace has one personal access token: revoke the current one first"));
      }
    }
  } else {
    for (const auto& doc : *existing) {
      const auto& token = doc.get_object();
      const auto* kind = token.if_contains("kind");
      const auto* id = token.if_contains("id");
      if (kind && kind->is_string() && kind->get_string() == "cli" && id && id->is_string()) {
        if (auto revoked = mcp_token_delete(core.store, id->get_string()); !revoked) {
          return std::unexpected(revoked.error());
        }
      }
    }
  }
  // Null and an empty array stay distinct: without an envIds array the member is null, while a
  // list of unknown ids becomes []. Ids outside this workspace are dropped without an error.
  json::value envs = nullptr;
  if (const auto* asked = given.if_contains("envIds"); asked && asked->is_array()) {
    json::array kept;
    for (const auto& element : asked->get_array()) {
      if (element.is_string() &&
          std::find(env_ids.begin(), env_ids.end(), element.get_string()) != env_ids.end()) {
        kept.push_back(element);
      }
    }
    envs = std::move(kept);
  }
  std::string text = new_token_text(personal_token_prefix);
  std::string id = new_id();
  json::value expires = nullptr;
  if (const auto* days = given.if_contains("expiresDays")) {
    std::optional<std::int64_t> count;
    if (days->is_int64()) {
      count = days->get_int64();
    } else if (days->is_uint64() && days->get_uint64() <= 36500) {
      count = static_cast<std::int64_t>(days->get_uint64());
    }
    if (count && *count > 0) {
      // Checked before the multiplication, which keeps the seconds and the date in range. 30 days
      // give 30 * 86400 = 2592000 seconds from now.
      if (*count > 36500) {
        return std::unexpected(
            rpc_error("bad_request", "expiresDays must be at most 36500 (100 years)"));
      }
      expires =
          base::rfc3339(std::chrono::system_clock::now() + std::chrono::seconds(*count * 86400));
    }
  }
  json::object doc;
  doc["id"] = id;
  doc["name"] = *name;
  doc["prefix"] = text.substr(0, 12) + "…";
  doc["envIds"] = std::move(envs);
  doc["readOnly"] = param_bool(params, "readOnly", false);
  doc["autoApproveWrites"] = param_bool(params, "autoApproveWrites", false);
  doc["expiresAt"] = std::move(expires);
  doc["createdAt"] = now;
  doc["lastUsedAt"] = nullptr;
  doc["workspaceId"] = workspace_id;
  doc["kind"] = cli ? "cli" : "mcp";
  if (auto stored = core.store.execute("INSERT INTO mcp_tokens (id, hash, data) VALUES (?, ?, ?)",
                                       id, token_hash(text), base::to_json_text(doc));
      !stored) {
    return std::unexpected(stored.error());
  }
  // A copy gets the workspace member for the reply; the stored record keeps just workspaceId, so a
  // renamed workspace shows its current name in later listings.
  json::object info = doc;
  info["workspace"] = workspace_member(core, workspace_id);
  json::object reply;
  // Moved out last, after the prefix and the hash have been taken from it.
  reply["token"] = std::move(text);
  reply["info"] = std::move(info);
  return reply;
}

// Newest first. With all set, it lists the tokens of every local workspace, otherwise those of the
// current one; records that are not objects are skipped.
Rpc<json::array> list_tokens(Core& core, const RequestScope& scope, bool all) {
  write_store_backlog(core); // the stamps that wait are listed too
  const std::string current = current_workspace_id(core, scope);
  auto docs = query_docs(core.store, "SELECT data FROM mcp_tokens ORDER BY rowid DESC", {});
  if (!docs) {
    return std::unexpected(docs.error());
  }
  json::array list;
  for (auto& doc : *docs) {
    if (!doc.is_object()) {
      continue;
    }
    auto& token = doc.get_object();
    std::string ws(text_member(token, "workspaceId"));
    if (all ? !workspace_is_local(core, ws) : ws != current) {
      continue;
    }
    auto shown = workspace_member(core, ws);
    // Read before shown is moved into the token on the next line. Non-cli tokens of a team are
    // marked replaced, in line with create_token, which refuses to make them.
    const bool team = shown["kind"] == "team";
    token["workspace"] = std::move(shown);
    token["replaced"] = team && text_member(token, "kind") != "cli";
    list.push_back(std::move(doc));
  }
  return list;
}

std::optional<json::object> load_token(Core& core, std::string_view id) {
  write_store_backlog(core); // so that a stamp that waits is read too
  auto docs = query_docs(core.store, "SELECT data FROM mcp_tokens WHERE id = ?", {std::string(id)});
  if (!docs || docs->empty() || !docs->front().is_object()) {
    return std::nullopt;
  }
  return std::move(docs->front().get_object());
}

// An unknown, expired or malformed token and a failed read give the same empty result, so the
// caller cannot tell them apart.
std::optional<PresentedToken> lookup_token(Core& core, std::string_view text) {
  // Every request of a token reads it: on a read connection, never behind the history's writes.
  auto texts = core.store.read_query(
      "SELECT data FROM mcp_tokens WHERE hash = ?",
      [](const sqlite::Statement& row) { return row.column_text(0); }, token_hash(text));
  if (!texts) {
    return std::nullopt;
  }
  auto docs = decode_docs(*texts);
  if (docs.empty() || !docs.front().is_object()) {
    return std::nullopt;
  }
  PresentedToken token;
  token.caller.record = std::make_shared<const json::object>(std::move(docs.front().get_object()));
  const json::object& doc = token.doc();
  const std::string now = base::rfc3339_now();
  if (!still_valid(doc.if_contains("expiresAt"), now)) {
    return std::nullopt;
  }
  const auto* id_member = doc.if_contains("id");
  if (id_member == nullptr || !id_member->is_string()) {
    return std::nullopt;
  }
  const std::string id(id_member->get_string());
  // Stamped after the expiry and id checks, so a refused token keeps its last time of use.
  stamp_token(core, id, now);
  token.caller.key = id;
  token.caller.label = std::string(text_member(doc, "name", "MCP"));
  token.caller.source = mcp::CallerSource::mcp;
  return token;
}

// Gives a tab the same token for as long as its hash is admitted, and a run without a tab a new
// one at each call. The mutex is held from the search to the insertion, so two calls for one tab
// cannot make two tokens.
std::string agent_session_token(Core& core, const RunOrigin& origin) {
  std::lock_guard lock(core.mcp.mutex);
  if (origin.tab_id) {
    auto recorded = core.mcp.tab_tokens.find(*origin.tab_id);
    // The tab's text can outlast its hash, as withdraw_tab_tokens erases the hash alone; a fresh
    // token is then made and recorded over it.
    if (recorded != core.mcp.tab_tokens.end() &&
        core.mcp.agent_tokens.contains(token_hash(recorded->second))) {
      return recorded->second;
    }
  }
  std::string token = new_token_text(agent_token_prefix);
  core.mcp.agent_tokens.insert_or_assign(token_hash(token), origin);
  if (origin.tab_id) {
    core.mcp.tab_tokens.insert_or_assign(*origin.tab_id, token);
  }
  return token;
}

// Takes the hash, not the text, and returns a copy made under the lock, so a later withdrawal does
// not affect what the caller holds.
std::optional<RunOrigin> agent_token_origin(Core& core, const std::string& hash) {
  std::lock_guard lock(core.mcp.mutex);
  auto found = core.mcp.agent_tokens.find(hash);
  if (found == core.mcp.agent_tokens.end()) {
    return std::nullopt;
  }
  return found->second;
}

std::optional<std::string> tab_token(Core& core, std::string_view tab_id) {
  std::lock_guard lock(core.mcp.mutex);
  auto recorded = core.mcp.tab_tokens.find(std::string(tab_id));
  if (recorded == core.mcp.tab_tokens.end()) {
    return std::nullopt;
  }
  return recorded->second;
}

// Erases the hashes recorded for this tab, so agent_token_origin no longer finds them. Origins
// without a tab do not compare equal and stay.
void withdraw_tab_tokens(Core& core, std::string_view tab_id) {
  std::lock_guard lock(core.mcp.mutex);
  std::erase_if(core.mcp.agent_tokens,
                [&](const auto& entry) { return entry.second.tab_id == tab_id; });
}

} // namespace lanternix::core
