/*
 * Picks context ids out of replies and remembers a bounded number of them. `ids_` answers the
 * lookup and `order_` holds the same ids by arrival, so both change together under the one mutex
 * that also covers lookups from other threads.
 */
#include "engines/elastic/opened_ids.hpp"

#include "engines/elastic/request.hpp"

#include <algorithm>
#include <array>

namespace lanternix::engines {
namespace {

namespace json = boost::json;

constexpr std::array<std::string_view, 5> opening_endpoints = {"_pit", "_async_search", "_sql",
                                                               "_query", "_eql"};

} // namespace

void EsOpenedIds::note_reply(std::string_view path, const json::value& reply) {
  const auto* object = reply.if_object();
  if (object == nullptr)
    return;
  const auto endpoint = es_endpoint(path);
  const bool opens = endpoint && std::find(opening_endpoints.begin(), opening_endpoints.end(),
                                           *endpoint) != opening_endpoints.end();
  for (const std::string_view key : {"_scroll_id", "pit_id", "id", "cursor"}) {
    const bool any_reply = key == "_scroll_id" || key == "pit_id";
    const auto* value = object->if_contains(key);
    if ((any_reply || opens) && value != nullptr && value->is_string())
      note(std::string(value->get_string()));
  }
}

bool EsOpenedIds::opened(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return ids_.contains(std::string(id));
}

void EsOpenedIds::note(std::string id) {
  std::lock_guard lock(mutex_);
  // A repeated id keeps its old place and is not queued twice; otherwise dropping its first entry
  // would forget an id still in the queue.
  if (!ids_.insert(id).second)
    return;
  order_.push_back(std::move(id));
  // The 4097th id pushes out the oldest.
  if (order_.size() > most) {
    ids_.erase(order_.front());
    order_.pop_front();
  }
}

} // namespace lanternix::engines
