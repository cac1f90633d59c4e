// A reply sent while its call still runs. The call's side adds the reply's text as it is written;
// the connection's side sends what has come as the parts of a chunked body, or, having chosen to
// wait for the whole reply (to switch to an event stream), refuses the feed before anything came.
// Both sides hold it, on different threads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

namespace lanternix::mcp {

class ReplyFeed {
public:
  ReplyFeed();

  // The call's side: the next text of the reply; false when the feed was refused, the text
  // then belonging to a reply written whole.
  bool add(std::string text);
  // The call's side, once it has ended however it ended: nothing more comes.
  void close();

  // The connection's side: refuses the feed unless text has come; true when refused.
  bool refuse();
  // Waits until text has come or the feed is closed; true when text came.
  boost::asio::awaitable<bool> started();
  struct Taken {
    std::vector<std::string> texts; // all that came since the last take, in order
    bool closed = false;            // nothing comes after it
  };
  // Waits for text or the close.
  boost::asio::awaitable<Taken> take();

  struct State;

private:
  std::shared_ptr<State> state_;
};

} // namespace lanternix::mcp
