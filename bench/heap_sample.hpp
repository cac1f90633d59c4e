// A side of a comparison that runs in this process and produces a text (an engine writing its
// results as the core writes its answer): one run timed, with the most heap it held beyond what
// was in use before it (bench/heap_count.hpp, linked beside this), its text included, and the
// text's size.
#pragma once

#include "bench/alternate.hpp"

#include <functional>
#include <string>

namespace lanternix::bench {

// `fetch` answers the text; an empty one is a failed run.
Sample heap_sample(const std::function<std::string()>& fetch);

} // namespace lanternix::bench
