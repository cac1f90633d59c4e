// The scroll, point-in-time and async-search ids one connection opened in this program.
//
// Such an id names a search context on the server: a scroll whose pages a continuation
// consumes, a point in time or a stored async search whose life a keep_alive moves, results
// that someone asked the server to keep. Continuing one that another client opened acts on that
// client's state, so the read routes judge it as MongoDB's getMore on a cursor this run did not
// open: a write. The ids that this connection's own replies carried stay reads; they are noted
// here as the replies arrive (`es_send`), for as long as the connection's handle lives.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace lanternix::engines {

class EsOpenedIds {
public:
  // Notes the ids a reply to `path` carries: "_scroll_id" and "pit_id" of any reply, and "id"
  // or "cursor" of a reply to a route that opens a point in time, an async search or an SQL
  // cursor (_pit, _async_search, _sql, _query, _eql).
  void note_reply(std::string_view path, const boost::json::value& reply);
  bool opened(std::string_view id) const;

private:
  void note(std::string id);

  // The newest ids kept; an older one forgotten only makes its continuation a write.
  static constexpr std::size_t most = 4096;
  mutable std::mutex mutex_;
  std::deque<std::string> order_;
  std::unordered_set<std::string> ids_;
};

} // namespace lanternix::engines
