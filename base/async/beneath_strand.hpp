// The executor a strand runs its handlers on.
//
// A service that outlives the task starting it (a server, a tablet host, a tunnel) makes strands
// of its own for its connections and tasks. Started from a task that runs on a strand, as every
// request does, it would otherwise put them all on top of that one strand, and its connections
// would take turns with each other for as long as it runs.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace lanternix::base {

// The executor beneath `executor` when it is a strand (of the runtime or of an io_context),
// else `executor` itself.
inline boost::asio::any_io_executor beneath_strand(const boost::asio::any_io_executor& executor) {
  namespace asio = boost::asio;
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return strand->get_inner_executor();
  }
  if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return strand->get_inner_executor();
  }
  return executor;
}

} // namespace lanternix::base
