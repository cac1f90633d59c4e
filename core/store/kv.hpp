// Typed settings in the `kv` table: one compact JSON value per key.
//
// Reads never fail: a missing key, a store failure and a value of another JSON form all give
// nothing, and each caller picks its default. Writes encode first, then upsert under the store
// lock, and answer a store failure as `store_error`. Keys are a snake_case word, or a prefix, a
// colon and an id for a setting per workspace, account, folder or pairing.
#pragma once

#include "core/rpc_error.hpp"
#include "core/store/store.hpp"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace lanternix::core {

// ---- reading ----

// The stored JSON text itself, for readers of their own record types.
std::optional<std::string> kv_text(Store& store, std::string_view key);

std::optional<bool> kv_flag(Store& store, std::string_view key);
std::optional<std::string> kv_string(Store& store, std::string_view key);
// Only a JSON integer that fits 64 signed bits; "2" (a string) or 2.5 give nothing.
std::optional<int64_t> kv_int(Store& store, std::string_view key);
std::optional<boost::json::value> kv_value(Store& store, std::string_view key);
std::optional<boost::json::array> kv_list(Store& store, std::string_view key);
// An array of strings only; duplicates collapse.
std::optional<std::set<std::string>> kv_string_set(Store& store, std::string_view key);
// An object whose every value is a string.
std::optional<std::map<std::string, std::string>> kv_string_map(Store& store, std::string_view key);

// ---- writing ----

// Upserts the JSON text as it stands.
Rpc<void> kv_set_text(Store& store, std::string_view key, std::string_view json);

Rpc<void> kv_set_flag(Store& store, std::string_view key, bool flag);
Rpc<void> kv_set_string(Store& store, std::string_view key, std::string_view text);
Rpc<void> kv_set_value(Store& store, std::string_view key, const boost::json::value& value);
Rpc<void> kv_set_list(Store& store, std::string_view key, const boost::json::array& list);
// Written in ascending byte order, so the same set always gives the same text.
Rpc<void> kv_set_string_set(Store& store, std::string_view key, const std::set<std::string>& set);

// A missing key is no error.
Rpc<void> kv_delete(Store& store, std::string_view key);

// ---- statements on `v` itself ----

// The text as a JSON string literal, for statements that compare or set `v` directly.
std::string json_text(std::string_view text);

// Points every desktop and screen selection that names "personal" at the new id (given as JSON
// text); runs on the caller's locked connection, inside its transaction. Answers the rows changed.
Rpc<int64_t> active_ws_rewrite(sqlite::Connection& connection, std::string_view new_id_json);

} // namespace lanternix::core
