// A test's handle on a server shared by its whole test binary: the started server, or null when
// it cannot run here. Only a server whose programs are missing is a quiet null (the test then
// skips); any other start failure also fails the test that asked.
#pragma once

#include "testing/harness/server.hpp"

#include <gtest/gtest.h>

namespace lanternix::testing {

template <class Server> Server* server_for_test(SharedServer<Server>& holder) {
  auto got = holder.get();
  if (!got) {
    if (!got.error().unavailable) {
      ADD_FAILURE() << got.error().message;
    }
    return nullptr;
  }
  return *got;
}

} // namespace lanternix::testing
