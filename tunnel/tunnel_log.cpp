/*
 * Joins a message and its fields into one line for spdlog, skipping the work when the level is
 * disabled.
 */
#include "tunnel/tunnel_log.hpp"

#include <spdlog/spdlog.h>

namespace lanternix::tunnel {

void tunnel_log(spdlog::level::level_enum level, std::string_view message,
                std::initializer_list<LogField> fields) {
  if (!spdlog::should_log(level)) {
    return;
  }
  std::string line(message);
  for (const auto& field : fields) {
    line += ' ';
    line += field.name;
    line += '=';
    line += field.value;
  }
  // Passed as an argument so that braces in it are not parsed.
  spdlog::log(level, "{}", line);
}

} // namespace lanternix::tunnel
