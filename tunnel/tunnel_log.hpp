// Log lines of the tunnels: a fixed English message followed by structured fields written as
// name=value (host, port, local_port, remote_host, peer, up, down, ...). Secrets never go into
// either.
#pragma once

#include <initializer_list>
#include <spdlog/common.h>
#include <string>
#include <string_view>

namespace lanternix::tunnel {

struct LogField {
  std::string_view name;
  std::string value;
};

void tunnel_log(spdlog::level::level_enum level, std::string_view message,
                std::initializer_list<LogField> fields = {});

} // namespace lanternix::tunnel
