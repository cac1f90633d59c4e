#include "base/async/blocking.hpp"

namespace lanternix::base {

boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(8);
  return pool;
}

} // namespace lanternix::base
