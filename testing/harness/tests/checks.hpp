// Checks the server tests share: nothing left after a stop, and a CA a server does not use.
#pragma once

#include "base/files.hpp"
#include "testing/harness/loopback.hpp"
#include "testing/harness/server_process.hpp"
#include "testing/harness/temp_dir.hpp"
#include "testing/harness/test_ca.hpp"

#include <gtest/gtest.h>

namespace lanternix::testing {

inline void expect_gone(std::uint16_t port, const std::filesystem::path& dir, pid_t pid) {
  EXPECT_FALSE(port_accepts(port)) << "port " << port << " still open";
  EXPECT_FALSE(std::filesystem::exists(dir)) << dir << " still there";
  EXPECT_FALSE(process_alive(pid)) << "process " << pid << " still running";
}

// The PEM file of a test CA that signed nothing the servers hold, in `dir`.
inline std::filesystem::path unrelated_ca_file(const TempDir& dir) {
  auto ca = TestCa::create("Unrelated Test CA");
  std::filesystem::path file = dir.path() / "unrelated-ca.pem";
  EXPECT_TRUE(ca && base::write_file_atomic(file, ca->cert_pem(), 0644));
  return file;
}

} // namespace lanternix::testing
