#include "speech-kit/builtin_sets.hpp"

#include <cstdio>
#include <cstdlib>

namespace lanternix::speech {

namespace {

// The texts are constants of the program, checked by its tests: one that does not read is a
// defect of the build, not something a person could mend.
Manifest built_in(std::string_view text, const char* which) {
  auto manifest = read_manifest(text);
  if (!manifest) {
    std::fprintf(stderr, "the built-in %s model set does not read: %s\n", which,
                 manifest.error().c_str());
    std::abort();
  }
  return std::move(*manifest);
}

} // namespace

Manifest current_builtin_manifest() {
  return built_in(current_builtin_text(), "current");
}

Manifest previous_builtin_manifest() {
  return built_in(previous_builtin_text(), "previous");
}

} // namespace lanternix::speech
