// One environment variable set (or unset, with a null value) for the life of the object, and put
// back as it was afterwards.
#pragma once

#include <optional>
#include <string>

namespace lanternix::testing {

class ScopedEnv {
public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
  std::string name_;
  std::optional<std::string> old_;
};

} // namespace lanternix::testing
