#include "base/text.hpp"

namespace lanternix::base {

std::string_view trim(std::string_view text) {
    constexpr std::string_view space = " \t\n\v\f\r";
    auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) {
        return {};
    }
    auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

std::string format_placeholders(std::string_view templ, std::initializer_list<std::string_view> args) {
    std::string out;
    auto next = args.begin();
    size_t pos = 0;
    while (pos < templ.size()) {
        auto hole = templ.find("{}", pos);
        if (hole == std::string_view::npos || next == args.end()) {
            out += templ.substr(pos);
            break;
        }
        out += templ.substr(pos, hole - pos);
        out += *next++;
        pos = hole + 2;
    }
    return out;
}

} // namespace lanternix::base
