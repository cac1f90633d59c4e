#include "base/json_text.hpp"

#include <boost/json/serialize.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace lanternix::base {

namespace {

// JavaScript's Number::toString, appended: the shortest digits that read back as the number,
// in plain notation from 1e-6 up to below 1e21, else as d.ddde+x. No allocation of its own.
void append_js_number(std::string& out, double number) {
    if (!std::isfinite(number)) {
        out.append("null", 4);
        return;
    }
    if (number == 0) {
        out.push_back('0'); // JavaScript prints -0 as "0" too
        return;
    }
    // Whole numbers up to 2^53 print as their integer digits.
    constexpr double exact_integers = 9007199254740992.0;
    if (std::abs(number) <= exact_integers && number == std::trunc(number)) {
        char buffer[24];
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::int64_t>(number));
        out.append(buffer, end);
        return;
    }
    // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]x
    char buffer[64];
    auto [sci_end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
    const char* at = buffer;
    if (*at == '-') {
        out.push_back('-');
        ++at;
    }
    char digits[32];
    int k = 0;
    while (at < sci_end && *at != 'e') {
        if (*at != '.') {
            digits[k++] = *at;
        }
        ++at;
    }
    int exponent = 0;
    if (at < sci_end) {
        const char* exp_from = at + 1;
        if (exp_from < sci_end && *exp_from == '+') {
            ++exp_from;
        }
        std::from_chars(exp_from, sci_end, exponent);
    }
    const int n = exponent + 1; // position of the decimal point relative to the digits
    const auto count = [](int value) { return static_cast<std::size_t>(value); };
    if (k <= n && n <= 21) {
        out.append(digits, count(k));
        out.append(count(n - k), '0');
    } else if (0 < n && n <= 21) {
        out.append(digits, count(n));
        out.push_back('.');
        out.append(digits + n, count(k - n));
    } else if (-6 < n && n <= 0) {
        out.append("0.", 2);
        out.append(count(-n), '0');
        out.append(digits, count(k));
    } else {
        out.push_back(digits[0]);
        if (k > 1) {
            out.push_back('.');
            out.append(digits + 1, count(k - 1));
        }
        out.push_back('e');
        out.push_back(n - 1 >= 0 ? '+' : '-');
        char exp_buffer[8];
        auto [exp_end, exp_ec] = std::to_chars(exp_buffer, exp_buffer + sizeof exp_buffer, std::abs(n - 1));
        out.append(exp_buffer, exp_end);
    }
}

} // namespace

std::string js_number_text(double number) {
    std::string out;
    append_js_number(out, number);
    return out;
}

namespace {

// The escaping of boost::json::serialize, written straight into `out`: '"' and '\\' escaped, the
// control characters below 0x20 as \b \t \n \f \r or \u00xx (lower-case hex), every other
// byte as it is. Runs of plain bytes are copied whole.
void write_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t plain_from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte != '"' && byte != '\\') {
            continue;
        }
        out.append(text.data() + plain_from, i - plain_from);
        plain_from = i + 1;
        out.push_back('\\');
        switch (byte) {
        case '"':
            out.push_back('"');
            break;
        case '\\':
            out.push_back('\\');
            break;
        case '\b':
            out.push_back('b');
            break;
        case '\t':
            out.push_back('t');
            break;
        case '\n':
            out.push_back('n');
            break;
        case '\f':
            out.push_back('f');
            break;
        case '\r':
            out.push_back('r');
            break;
        default:
            out.append("u00", 3);
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 15]);
        }
    }
    out.append(text.data() + plain_from, text.size() - plain_from);
    out.push_back('"');
}

template <typename Integer> void write_integer(std::string& out, Integer number) {
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
    out.append(buffer, end);
}

void write_value(std::string& out, const boost::json::value& value) {
    switch (value.kind()) {
    case boost::json::kind::null:
        out += "null";
        break;
    case boost::json::kind::bool_:
        out += value.get_bool() ? "true" : "false";
        break;
    case boost::json::kind::int64:
        write_integer(out, value.get_int64());
        break;
    case boost::json::kind::uint64:
        write_integer(out, value.get_uint64());
        break;
    case boost::json::kind::double_:
        append_js_number(out, value.get_double());
        break;
    case boost::json::kind::string:
        write_string(out, value.get_string());
        break;
    case boost::json::kind::array: {
        out.push_back('[');
        bool first = true;
        for (const auto& item : value.get_array()) {
            if (!first) {
                out.push_back(',');
            }
            first = false;
            write_value(out, item);
        }
        out.push_back(']');
        break;
    }
    case boost::json::kind::object: {
        out.push_back('{');
        bool first = true;
        for (const auto& [key, item] : value.get_object()) {
            if (!first) {
                out.push_back(',');
            }
            first = false;
            write_string(out, key);
            out.push_back(':');
            write_value(out, item);
        }
        out.push_back('}');
        break;
    }
    }
}

} // namespace

std::string to_json_text(const boost::json::value& value) {
    std::string out;
    write_value(out, value);
    return out;
}

} // namespace lanternix::base
