/*
 * Summarises one database from a bounded sample of its keys. `redis_keyspace_sample` does its
 * SCAN, TYPE and DBSIZE calls on a single checked-out connection, because the selected database
 * belongs to the connection. After handing the connection back it pairs keys with types, and
 * `collect_key_groups` counts them under the name that `key_pattern` gives each key.
 * `redis_key_patterns` only turns the sorted groups into JSON.
 */
#include "engines/redis/keyspace.hpp"

#include "engines/utf8.hpp"
#include "engines/value.hpp"

#include <algorithm>
#include <map>

namespace lanternix::engines {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::size_t sample_limit = 1000;
constexpr int scan_call_limit = 50; // calls after the first
constexpr std::size_t group_limit = 100;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_alnum(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Three rules, tried in turn: digits only ("42"); at least 8 hex digits or dashes with a digit
// among them ("deadbee1", but not the word "deadbeef"); at least 16 letters, digits, dashes or
// underscores with two digits among them ("abcdefghijklmn12"). The digit minimums keep plain long
// words readable in the pattern. An empty segment is never an id.
bool id_like(std::string_view segment) {
  if (segment.empty()) {
    return false;
  }
  const auto digits = std::count_if(segment.begin(), segment.end(), is_digit);
  if (static_cast<std::size_t>(digits) == segment.size()) {
    return true;
  }
  if (segment.size() >= 8 && digits >= 1 &&
      std::all_of(segment.begin(), segment.end(), [](char c) { return is_hex(c) || c == '-'; })) {
    return true;
  }
  return segment.size() >= 16 && digits >= 2 &&
         std::all_of(segment.begin(), segment.end(),
                     [](char c) { return is_alnum(c) || c == '-' || c == '_'; });
}

} // namespace

// "user:42:cart" becomes "user:*:cart". A slash separates only when the key has no colon at all,
// so "a/1:2" splits into "a/1" and "2" and gives "a/1:*".
std::string key_pattern(std::string_view key) {
  char separator = ':';
  if (key.find(':') == std::string_view::npos && key.find('/') != std::string_view::npos) {
    separator = '/';
  }
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t end = key.find(separator, pos);
    const bool last = end == std::string_view::npos;
    if (last) {
      end = key.size();
    }
    // After a trailing separator `pos` equals the key's size and the segment is empty, so "user:"
    // keeps its colon. Empty segments in the middle survive in the same way.
    const std::string_view segment = key.substr(pos, end - pos);
    out += id_like(segment) ? std::string_view("*") : segment;
    if (last) {
      return out;
    }
    out += separator;
    pos = end + 1;
  }
}

std::vector<KeyGroup>
collect_key_groups(const std::vector<std::pair<std::string, std::string>>& keys) {
  std::map<std::string, KeyGroup> by_pattern;
  for (const auto& [key, type] : keys) {
    std::string pattern = key_pattern(key);
    // `pattern` is passed as an lvalue, so the map copies it for its key and the string can still
    // be moved into the new group below.
    auto [it, inserted] = by_pattern.try_emplace(pattern);
    KeyGroup& group = it->second;
    if (inserted) {
      group.pattern = std::move(pattern);
      group.example = key;
    }
    ++group.count;
    group.types.insert(type);
  }
  std::vector<KeyGroup> groups;
  groups.reserve(by_pattern.size());
  for (auto& [pattern, group] : by_pattern) {
    groups.push_back(std::move(group));
  }
  std::stable_sort(groups.begin(), groups.end(), [](const KeyGroup& a, const KeyGroup& b) {
    return a.count != b.count ? a.count > b.count : a.pattern < b.pattern;
  });
  // The cut must follow the sort, or groups would be dropped by name instead of by size.
  if (groups.size() > group_limit) {
    groups.resize(group_limit);
  }
  return groups;
}

json::array redis_key_patterns(const std::vector<KeyGroup>& groups) {
  json::array out;
  for (const auto& group : groups) {
    json::array types;
    for (const auto& type : group.types) {
      types.emplace_back(type);
    }
    json::object entry;
    entry["pattern"] = group.pattern;
    entry["count"] = u64_cell(group.count);
    entry["types"] = std::move(types);
    entry["example"] = group.example;
    out.push_back(std::move(entry));
  }
  return out;
}

asio::awaitable<EngineResult<json::object>> redis_keyspace_sample(const RedisClient& client,
                                                                  std::string db) {
  // The index is checked before the checkout, so a bad database name takes no permit and sends
  // nothing.
  auto index = parse_db_index(db, client.default_db);
  if (!index) {
    co_return std::unexpected(index.error());
  }
  auto pooled = co_await redis_checkout(client);
  if (!pooled) {
    co_return std::unexpected(pooled.error());
  }
  RespConn& conn = pooled->conn();
  if (auto selected = co_await redis_select(conn, *index); !selected) {
    co_return std::unexpected(selected.error());
  }
  std::vector<std::string> keys;
  std::string cursor = "0";
  int calls = 0;
  do {
    const RespArgs scan{"SCAN", cursor, "COUNT", "500"};
    auto reply = co_await redis_roundtrip(conn, scan);
    if (!reply) {
      co_return std::unexpected(reply.error());
    }
    if (auto error = redis_reply_error(*reply)) {
      // After an error reply the exchange is complete and the connection can be used again. The
      // transport failure above returns without this call, so the `PooledConn` destructor closes
      // the connection and releases the permit.
      return_redis_conn(std::move(*pooled));
      co_return std::unexpected(*error);
    }
    // Reset before the reply is read: a reply of an unexpected shape then ends the loop instead of
    // repeating the old cursor.
    cursor = "0";
    if (reply->kind == RespKind::Array && !reply->elements.empty()) {
      cursor = resp_text(reply->elements[0]).value_or("0");
      if (reply->elements.size() > 1 && reply->elements[1].kind == RespKind::Array &&
          !reply->elements[1].nil) {
        for (const auto& entry : reply->elements[1].elements) {
          if (auto bytes = value_as_string(entry)) {
            keys.push_back(std::move(*bytes));
          }
        }
      }
    }
    ++calls;
  } while (cursor != "0" && calls <= scan_call_limit && keys.size() < sample_limit);
  // COUNT is only a hint and the limit is checked between calls, so the last call can overshoot:
  // 990 keys plus a batch of 500 give 1490, cut to 1000 here.
  if (keys.size() > sample_limit) {
    keys.resize(sample_limit);
  }

  std::vector<RespArgs> types;
  types.reserve(keys.size());
  // TYPE is sent with the keys as SCAN gave them; the UTF-8 repair waits until the results are
  // built, since a repaired name could be a different key.
  for (const auto& key : keys) {
    types.push_back({"TYPE", key});
  }
  auto type_replies = co_await redis_read_replies(conn, types);
  if (!type_replies) {
    co_return std::unexpected(type_replies.error());
  }
  const RespArgs dbsize{"DBSIZE"};
  auto size = co_await redis_roundtrip(conn, dbsize);
  if (!size) {
    co_return std::unexpected(size.error());
  }
  // The network work is over, so the permit goes back before the grouping. The replies read below
  // are held in local variables, not in the connection.
  return_redis_conn(std::move(*pooled));

  std::vector<std::pair<std::string, std::string>> typed;
  // Replies are matched to keys by position, so the shorter of the two lists bounds the index.
  const std::size_t known = std::min(keys.size(), type_replies->size());
  typed.reserve(known);
  for (std::size_t i = 0; i < known; ++i) {
    // Grouping sees the repaired text, so the patterns and examples put into the JSON come from
    // valid UTF-8. A TYPE reply without text is recorded as an empty type name.
    typed.emplace_back(utf8_lossy(keys[i]), resp_text((*type_replies)[i]).value_or(""));
  }
  json::object out;
  out["kind"] = "keyspace";
  out["db"] = *index;
  // "keys" is the size of the whole database from DBSIZE, while "sample" counts only the keys that
  // were looked at.
  out["keys"] = i64_cell(resp_int(*size).value_or(0));
  out["sample"] = keys.size();
  out["patterns"] = redis_key_patterns(collect_key_groups(typed));
  co_return out;
}

} // namespace lanternix::engines
