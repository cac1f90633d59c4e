/*
 * Reads Redis for browsing: `redis_scan` gives one SCAN step with facts about each key found, and
 * `redis_key_value` gives one key's facts with a page of its value. Both check the database index,
 * take a pooled connection, select the database and send their commands in batches whose replies
 * are matched by position. The connection goes back to the pool only when the replies to what was
 * sent have been read, since a leftover reply would be taken for the answer to the next command.
 * Value pages are built by `value_page`, which leaves hashes and sets to `collection_page`.
 */
#include "engines/redis/browse.hpp"

#include "base/ascii.hpp"
#include "base/json_text.hpp"
#include "base/text.hpp"
#include "engines/utf8.hpp"
#include "engines/value.hpp"

#include <algorithm>

namespace lanternix::engines {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::uint64_t max_page = 10000;
// Hashes and sets up to this many elements are read in one command and sorted; larger ones are
// walked by cursor.
constexpr std::uint64_t whole_read_limit = 5000;

std::uint64_t page_size(std::uint64_t count) {
  // The lower bound matters: Redis refuses a COUNT of 0, and `value_page` computes `offset + count
  // - 1`, which would wrap for two zeros.
  return std::clamp<std::uint64_t>(count, 1, max_page);
}

// The cell of a value entry: bytes of a simple or non-nil bulk reply, else null.
json::value entry_cell(const RespReply& reply) {
  if (auto bytes = value_as_string(reply)) {
    return bytes_cell(*bytes);
  }
  return nullptr;
}

std::optional<std::uint64_t> memory_size(const RespReply& reply) {
  auto value = resp_int(reply);
  // A reply that is not an integer, or a negative one, gives no size rather than a wrong one.
  if (value && *value >= 0) {
    return static_cast<std::uint64_t>(*value);
  }
  return std::nullopt;
}

// The cursor and the entries of a SCAN-family answer.
struct ScanStep {
  // "0" is how Redis marks the end of a scan, so an answer that cannot be read ends a cursor loop
  // instead of repeating it.
  std::string cursor = "0";
  std::vector<std::string> entries;
};

ScanStep scan_step(const RespReply& reply) {
  ScanStep step;
  if (reply.kind != RespKind::Array || reply.nil || reply.elements.empty()) {
    return step;
  }
  step.cursor = resp_text(reply.elements[0]).value_or("0");
  if (reply.elements.size() > 1 && reply.elements[1].kind == RespKind::Array) {
    for (const auto& entry : reply.elements[1].elements) {
      if (auto bytes = value_as_string(entry)) {
        step.entries.push_back(std::move(*bytes));
      }
    }
  }
  return step;
}

const std::vector<RespReply>& elements_of(const RespReply& reply) {
  // Static because a reference is returned. Otherwise the reference points into `reply`, which
  // must outlive it; a reply that is no array reads as empty.
  static const std::vector<RespReply> none;
  return reply.kind == RespKind::Array ? reply.elements : none;
}

struct KeyPage {
  json::value value = nullptr;
  // The size of the whole value, not of the page: bytes for a string, elements for the other
  // types.
  std::int64_t total = 0;
  bool truncated = false;
};

std::int64_t total_of(const RespReply& reply) {
  return resp_int(reply).value_or(0);
}

json::array page_of(std::vector<json::value> items, std::uint64_t offset, std::uint64_t count) {
  json::array page;
  // Comparing `i - offset` avoids the sum `offset + count`. An offset past the end gives an empty
  // page.
  for (std::uint64_t i = offset; i < items.size() && i - offset < count; ++i) {
    page.push_back(std::move(items[i]));
  }
  return page;
}

// Hash and set entries: all of them for small values, else SCAN steps as far as the page needs.
asio::awaitable<EngineResult<KeyPage>> collection_page(RespConn& conn, const std::string& key,
                                                       bool hash, std::uint64_t offset,
                                                       std::uint64_t count) {
  KeyPage page;
  const RespArgs length_command{hash ? "HLEN" : "SCARD", key};
  auto length = co_await redis_roundtrip(conn, length_command);
  if (!length) {
    co_return std::unexpected(length.error());
  }
  page.total = total_of(*length);
  const bool whole = page.total <= static_cast<std::int64_t>(whole_read_limit);
  std::vector<json::value> entries;
  if (whole) {
    const RespArgs read_all{hash ? "HGETALL" : "SMEMBERS", key};
    auto all = co_await redis_roundtrip(conn, read_all);
    if (!all) {
      co_return std::unexpected(all.error());
    }
    for (const auto& entry : elements_of(*all)) {
      entries.push_back(entry_cell(entry));
    }
  } else {
    // The walk starts at cursor "0" for each page, so everything before the offset is read again
    // and then dropped by `page_of`.
    const std::uint64_t wanted = offset + count;
    std::string cursor = "0";
    do {
      const RespArgs scan{hash ? "HSCAN" : "SSCAN", key, cursor, "COUNT", "1000"};
      auto reply = co_await redis_roundtrip(conn, scan);
      if (!reply) {
        co_return std::unexpected(reply.error());
      }
      ScanStep step = scan_step(*reply);
      cursor = step.cursor;
      for (const auto& entry : step.entries) {
        entries.push_back(bytes_cell(entry));
      }
    } while (cursor != "0" && (hash ? entries.size() / 2 : entries.size()) < wanted);
  }
  std::vector<json::value> items;
  if (hash) {
    // Fields and values alternate; a last field without a value is paired with null.
    for (std::size_t i = 0; i < entries.size(); i += 2) {
      json::array pair{entries[i]};
      pair.push_back(i + 1 < entries.size() ? entries[i + 1] : json::value(nullptr));
      items.emplace_back(std::move(pair));
    }
  } else {
    items = std::move(entries);
  }
  // Sorting makes sense only with all items at hand. A partly walked collection keeps the order in
  // which the cursor gave it.
  if (whole) {
    // Small values come back in a stable order: by the JSON text of the field (or member).
    std::vector<std::pair<std::string, json::value>> keyed;
    keyed.reserve(items.size());
    for (auto& item : items) {
      const json::value& sort_by = hash ? item.as_array()[0] : item;
      // The sort text is complete before `item` is moved into the pair; `sort_by` refers into
      // `item` and must not be used afterwards. Order is by text, so "10" comes before "9".
      keyed.emplace_back(base::to_json_text(sort_by), std::move(item));
    }
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    items.clear();
    for (auto& [text, item] : keyed) {
      items.push_back(std::move(item));
    }
  }
  page.value = page_of(std::move(items), offset, count);
  co_return page;
}

json::value stream_entry(const RespReply& entry) {
  // An entry is an array of its id and a flat list of names and values. A name that occurs twice
  // keeps its last value, as the assignment overwrites.
  const auto& parts = elements_of(entry);
  json::object out;
  out["id"] = parts.empty() ? std::string() : resp_text(parts[0]).value_or("");
  json::object fields;
  if (parts.size() > 1) {
    const auto& pairs = elements_of(parts[1]);
    for (std::size_t i = 0; i < pairs.size(); i += 2) {
      const std::string name = resp_text(pairs[i]).value_or("");
      fields[name] = i + 1 < pairs.size() ? entry_cell(pairs[i + 1]) : json::value(nullptr);
    }
  }
  out["fields"] = std::move(fields);
  return out;
}

asio::awaitable<EngineResult<KeyPage>> value_page(RespConn& conn, const std::string& type,
                                                  const std::string& key, std::uint64_t offset,
                                                  std::uint64_t count) {
  KeyPage page;
  const std::string first = std::to_string(offset);
  // LRANGE and ZRANGE include both ends: offset 20 and count 10 ask for 20 to 29. `count` must be
  // at least 1, which the caller's `page_size` ensures.
  const std::string last = std::to_string(offset + count - 1);
  if (type == "hash" || type == "set") {
    co_return co_await collection_page(conn, key, type == "hash", offset, count);
  }
  // Each branch puts the length command first and the body second; the code after the read relies
  // on that order.
  std::vector<RespArgs> commands;
  if (type == "string") {
    // GETRANGE includes its end, hence the limit minus one.
    commands = {{"STRLEN", key}, {"GETRANGE", key, "0", std::to_string(key_view_string_limit - 1)}};
  } else if (type == "list") {
    commands = {{"LLEN", key}, {"LRANGE", key, first, last}};
  } else if (type == "zset") {
    commands = {{"ZCARD", key}, {"ZRANGE", key, first, last, "WITHSCORES"}};
  } else if (type == "stream") {
    // XRANGE knows no numeric offset, so entries are read from the start through the end of the
    // page, and the loop below skips the first `offset` of them.
    commands = {{"XLEN", key}, {"XRANGE", key, "-", "+", "COUNT", std::to_string(offset + count)}};
  } else {
    // A missing key (type "none") or a type not handled here gives null with a total of 0, not an
    // error.
    co_return page;
  }
  auto replies = co_await redis_read_replies(conn, commands);
  if (!replies) {
    co_return std::unexpected(replies.error());
  }
  page.total = total_of((*replies)[0]);
  const RespReply& body = (*replies)[1];
  if (type == "string") {
    page.value = entry_cell(body);
    // The total is the full length from STRLEN, so it shows whether GETRANGE cut the value.
    page.truncated = page.total > static_cast<std::int64_t>(key_view_string_limit);
  } else if (type == "list") {
    json::array cells;
    for (const auto& entry : elements_of(body)) {
      cells.push_back(entry_cell(entry));
    }
    page.value = std::move(cells);
  } else if (type == "zset") {
    const auto& entries = elements_of(body);
    json::array pairs;
    // With WITHSCORES the reply is read as a flat list in which each member is followed by its
    // score.
    for (std::size_t i = 0; i < entries.size(); i += 2) {
      json::value score = nullptr;
      if (i + 1 < entries.size()) {
        if (auto text = resp_text(entries[i + 1])) {
          score = number_or_text_cell(*text);
        }
      }
      pairs.push_back(json::array{entry_cell(entries[i]), std::move(score)});
    }
    page.value = std::move(pairs);
  } else {
    const auto& entries = elements_of(body);
    json::array out;
    for (std::size_t i = offset; i < entries.size(); ++i) {
      out.push_back(stream_entry(entries[i]));
    }
    page.value = std::move(out);
  }
  co_return page;
}

} // namespace

// Runs one SCAN step, then asks for the facts of all its keys in a single batch. A page may hold
// fewer keys than `count`, or none, while the cursor is not yet "0"; the caller goes on by the
// cursor.
asio::awaitable<EngineResult<ScanPage>> redis_scan(const RedisClient& client, std::string db,
                                                   std::string cursor, std::string pattern,
                                                   std::optional<std::string> type,
                                                   std::uint64_t count) {
  auto index = parse_db_index(db, client.default_db);
  if (!index) {
    co_return std::unexpected(index.error());
  }
  std::string match(base::trim(pattern));
  if (match.empty()) {
    match = "*";
  }
  std::string from(base::trim(cursor));
  if (from.empty()) {
    from = "0";
  }
  std::optional<std::string> filter;
  if (type) {
    std::string word = base::ascii_lower(base::trim(*type));
    // A blank type, "all" and "*" mean no filter. The word is lower-cased because it is compared
    // with the lower-cased type of each key below.
    if (!word.empty() && word != "all" && word != "*") {
      filter = std::move(word);
    }
  }
  auto pooled = co_await redis_checkout(client);
  if (!pooled) {
    co_return std::unexpected(pooled.error());
  }
  RespConn& conn = pooled->conn();
  if (auto selected = co_await redis_select(conn, *index); !selected) {
    co_return std::unexpected(selected.error());
  }
  RespArgs scan{"SCAN", from, "MATCH", match, "COUNT", std::to_string(page_size(count))};
  // When the client's `scan_type` is off, the filter is left out of the command and the comparison
  // further down does the work alone.
  if (filter && client.scan_type) {
    scan.insert(scan.end(), {"TYPE", *filter});
  }
  auto reply = co_await redis_roundtrip(conn, scan);
  if (!reply) {
    co_return std::unexpected(reply.error());
  }
  if (auto error = redis_reply_error(*reply)) {
    // The error reply has been read in full and nothing else is pending, so the connection can
    // still be reused.
    return_redis_conn(std::move(*pooled));
    co_return std::unexpected(*error);
  }
  ScanStep step = scan_step(*reply);
  ScanPage page;
  page.cursor = step.cursor;
  // Counted before the type comparison below, so it can exceed the number of keys in the page.
  page.scanned = step.entries.size();

  // Encoded straight into the write buffer: a page asks three things of each of its keys.
  std::string& out = conn.pending_out;
  for (const std::string& key : step.entries) {
    resp_encode(out, {"TYPE", key});
    resp_encode(out, {"TTL", key});
    if (client.memory_usage) {
      resp_encode(out, {"MEMORY", "USAGE", key});
    }
  }
  // Sent last, so its answer is the last reply whatever the number of keys.
  resp_encode(out, {"DBSIZE"});
  // Replies per key. With a stride of 3 and 10 keys there are 31 replies: those of key 4 stand at
  // 12, 13 and 14, and DBSIZE at 30.
  const std::size_t stride = client.memory_usage ? 3 : 2;
  auto replies = co_await redis_read_pending_replies(conn, step.entries.size() * stride + 1);
  if (!replies) {
    co_return std::unexpected(replies.error());
  }
  // `conn` and `out` refer into the connection handed back here and must not be used below.
  return_redis_conn(std::move(*pooled));

  for (std::size_t i = 0; i < step.entries.size(); ++i) {
    const std::size_t at = i * stride;
    ScannedKey key;
    // The commands above were sent with the raw bytes; the lossy text is made just for the page.
    key.key = utf8_lossy(step.entries[i]);
    key.type = resp_text((*replies)[at]).value_or("none");
    key.ttl = resp_int((*replies)[at + 1]).value_or(-1);
    if (client.memory_usage) {
      key.size = memory_size((*replies)[at + 2]);
    }
    // A key that vanished after the SCAN has the type "none", so a filter for a real type drops it
    // too.
    if (filter && base::ascii_lower(key.type) != *filter) {
      continue;
    }
    page.keys.push_back(std::move(key));
  }
  // DBSIZE counts the whole database, whatever the pattern and type filter.
  if (auto total = resp_int(replies->back())) {
    page.total = static_cast<std::uint64_t>(std::max<std::int64_t>(*total, 0));
  }
  co_return page;
}

// Writes members without the surrounding braces, so the caller opens and closes the object and can
// add members of its own.
void write_scan_page_members(base::JsonTextWriter& out, const ScanPage& page) {
  // As `u64_cell` would give it, or null.
  const auto count_or_null = [&out](const std::optional<std::uint64_t>& count) {
    if (!count) {
      out.literal("null");
    } else if (*count <= static_cast<std::uint64_t>(max_safe_integer)) {
      out.integer(*count);
    } else {
      out.string(std::to_string(*count));
    }
  };
  out.literal("\"cursor\":");
  out.string(page.cursor);
  out.literal(",\"keys\":");
  out.array(page.keys.size(), [&](std::size_t i) {
    const ScannedKey& key = page.keys[i];
    out.literal("{\"key\":");
    out.string(key.key);
    out.literal(",\"type\":");
    out.string(key.type);
    out.literal(",\"ttl\":");
    out.integer(key.ttl);
    out.literal(",\"size\":");
    count_or_null(key.size);
    out.put('}');
  });
  out.literal(",\"scanned\":");
  out.integer(page.scanned);
  out.literal(",\"total\":");
  count_or_null(page.total);
}

asio::awaitable<EngineResult<json::object>> redis_key_value(const RedisClient& client,
                                                            std::string db, std::string key,
                                                            std::uint64_t offset,
                                                            std::uint64_t count) {
  auto index = parse_db_index(db, client.default_db);
  if (!index) {
    co_return std::unexpected(index.error());
  }
  // Must come before `value_page`, whose range arithmetic needs a count of at least 1.
  count = page_size(count);
  auto pooled = co_await redis_checkout(client);
  if (!pooled) {
    co_return std::unexpected(pooled.error());
  }
  RespConn& conn = pooled->conn();
  if (auto selected = co_await redis_select(conn, *index); !selected) {
    co_return std::unexpected(selected.error());
  }
  // Read in a round of their own, because the type decides which commands fetch the value.
  std::vector<RespArgs> lookups{{"TYPE", key}, {"TTL", key}};
  if (client.memory_usage) {
    lookups.push_back({"MEMORY", "USAGE", key});
  }
  auto facts = co_await redis_read_replies(conn, lookups);
  if (!facts) {
    co_return std::unexpected(facts.error());
  }
  const std::string type = resp_text((*facts)[0]).value_or("none");
  // Falls back to -2, which is what Redis answers to TTL for a missing key.
  const std::int64_t ttl = resp_int((*facts)[1]).value_or(-2);
  std::optional<std::uint64_t> size;
  if (client.memory_usage) {
    size = memory_size((*facts)[2]);
  }
  auto page = co_await value_page(conn, type, key, offset, count);
  if (!page) {
    co_return std::unexpected(page.error());
  }
  return_redis_conn(std::move(*pooled));

  json::object out;
  out["type"] = type;
  out["ttl"] = ttl;
  out["size"] = size ? u64_cell(*size) : json::value(nullptr);
  out["total"] = page->total;
  out["value"] = std::move(page->value);
  out["offset"] = u64_cell(offset);
  out["truncated"] = page->truncated;
  co_return out;
}

} // namespace lanternix::engines
