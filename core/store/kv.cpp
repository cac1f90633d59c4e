/*
 * Keeps settings as JSON text in the `kv` table and reads them back by type. Typed reads go
 * through `kv_value`, which parses what `kv_text` fetched, and then check the JSON kind; typed
 * writes encode their value and end in `kv_set_text`, the one upsert. `active_ws_rewrite` stands
 * apart: it works on a connection the caller holds and compares the stored text itself, so it
 * depends on the exact spelling of a stored string.
 */
#include "core/store/kv.hpp"

#include "base/json_text.hpp"

#include <boost/json/parse.hpp>

namespace lanternix::core {

namespace json = boost::json;

namespace {

constexpr std::string_view select_v = "SELECT v FROM kv WHERE k = ?";
// `excluded.v` is the value the INSERT brought, so an existing row is updated in place rather than
// deleted and added again.
constexpr std::string_view upsert_v =
    "INSERT INTO kv (k, v) VALUES (?, ?) ON CONFLICT(k) DO UPDATE SET v = excluded.v";

// A stored JSON null is still a value here; only absent text or a syntax error gives nullopt.
std::optional<json::value> parse(const std::optional<std::string>& text) {
  if (!text) {
    return std::nullopt;
  }
  boost::system::error_code ec;
  json::value value = json::parse(*text, ec);
  if (ec) {
    return std::nullopt;
  }
  return value;
}

} // namespace

std::optional<std::string> kv_text(Store& store, std::string_view key) {
  auto rows = store.query(
      select_v, [](const sqlite::Statement& row) { return row.column_text(0); }, key);
  if (!rows || rows->empty()) {
    return std::nullopt;
  }
  return std::move(rows->front());
}

std::optional<bool> kv_flag(Store& store, std::string_view key) {
  auto value = kv_value(store, key);
  if (!value || !value->is_bool()) {
    return std::nullopt;
  }
  return value->get_bool();
}

std::optional<std::string> kv_string(Store& store, std::string_view key) {
  auto value = kv_value(store, key);
  if (!value || !value->is_string()) {
    return std::nullopt;
  }
  return std::string(value->get_string());
}

std::optional<int64_t> kv_int(Store& store, std::string_view key) {
  auto value = kv_value(store, key);
  // The parser keeps every integer that fits 64 signed bits as int64.
  if (!value || !value->is_int64()) {
    return std::nullopt;
  }
  return value->get_int64();
}

std::optional<json::value> kv_value(Store& store, std::string_view key) {
  return parse(kv_text(store, key));
}

std::optional<json::array> kv_list(Store& store, std::string_view key) {
  auto value = kv_value(store, key);
  if (!value || !value->is_array()) {
    return std::nullopt;
  }
  // `get_array()` refers into the local `value`, so without the move the whole array would be
  // copied.
  return std::move(value->get_array());
}

// One element of another kind voids the whole set: ["a", 2] gives nullopt, not {"a"}. An empty
// array gives an empty set, which stays distinct from a missing key.
std::optional<std::set<std::string>> kv_string_set(Store& store, std::string_view key) {
  auto list = kv_list(store, key);
  if (!list) {
    return std::nullopt;
  }
  std::set<std::string> set;
  for (const json::value& element : *list) {
    if (!element.is_string()) {
      return std::nullopt;
    }
    set.emplace(element.get_string());
  }
  return set;
}

std::optional<std::map<std::string, std::string>> kv_string_map(Store& store,
                                                                std::string_view key) {
  auto value = kv_value(store, key);
  if (!value || !value->is_object()) {
    return std::nullopt;
  }
  std::map<std::string, std::string> map;
  for (const auto& [name, element] : value->get_object()) {
    if (!element.is_string()) {
      return std::nullopt;
    }
    map.insert_or_assign(std::string(name), std::string(element.get_string()));
  }
  return map;
}

// The text must be valid JSON already: it is not parsed here, and malformed text would read back
// as missing from the getters that parse.
Rpc<void> kv_set_text(Store& store, std::string_view key, std::string_view json_text) {
  auto changed = store.execute(upsert_v, key, json_text);
  if (!changed) {
    return std::unexpected(changed.error());
  }
  return {};
}

Rpc<void> kv_set_flag(Store& store, std::string_view key, bool flag) {
  return kv_set_text(store, key, flag ? "true" : "false");
}

// Encoding adds the quotes and escapes that `kv_string` depends on: dark is stored as "dark",
// since the bare word would not parse.
Rpc<void> kv_set_string(Store& store, std::string_view key, std::string_view text) {
  return kv_set_text(store, key, json_text(text));
}

Rpc<void> kv_set_value(Store& store, std::string_view key, const json::value& value) {
  return kv_set_text(store, key, base::to_json_text(value));
}

Rpc<void> kv_set_list(Store& store, std::string_view key, const json::array& list) {
  return kv_set_value(store, key, list);
}

Rpc<void> kv_set_string_set(Store& store, std::string_view key, const std::set<std::string>& set) {
  json::array list;
  list.reserve(set.size());
  for (const std::string& element : set) {
    list.emplace_back(element);
  }
  return kv_set_list(store, key, list);
}

Rpc<void> kv_delete(Store& store, std::string_view key) {
  auto changed = store.execute("DELETE FROM kv WHERE k = ?", key);
  if (!changed) {
    return std::unexpected(changed.error());
  }
  return {};
}

std::string json_text(std::string_view text) {
  return base::to_json_text(json::string(text));
}

Rpc<int64_t> active_ws_rewrite(sqlite::Connection& connection, std::string_view new_id_json) {
  // 17 is the length of `active_ws#screen:`, so the number and the prefix must change together.
  // The value is matched with its JSON quotes, ten characters for "personal", because `v` holds
  // encoded text. No matching row is a success with 0.
  auto changed =
      connection.execute("UPDATE kv SET v = ? WHERE (k = 'active_ws' OR substr(k, 1, 17) = "
                         "'active_ws#screen:') AND v = '\"personal\"'",
                         new_id_json);
  if (!changed) {
    return std::unexpected(store_error(changed.error().message));
  }
  return *changed;
}

} // namespace lanternix::core
