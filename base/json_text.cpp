#include "base/json_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace lanternix::base {

namespace {

// JavaScript's Number::toString into `out` (room for 32 bytes), answering its length: the
// shortest digits that read back as the number, in plain notation from 1e-6 up to below 1e21,
// else as d.ddde+x.
std::size_t format_js_number(char* out, double number) {
    if (!std::isfinite(number)) {
        std::memcpy(out, "null", 4);
        return 4;
    }
    if (number == 0) {
        out[0] = '0'; // JavaScript prints -0 as "0" too
        return 1;
    }
    // Whole numbers up to 2^53 print as their integer digits.
    constexpr double exact_integers = 9007199254740992.0;
    if (std::abs(number) <= exact_integers && number == std::trunc(number)) {
        auto [end, ec] = std::to_chars(out, out + 32, static_cast<std::int64_t>(number));
        return static_cast<std::size_t>(end - out);
    }
    // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]x
    char buffer[64];
    auto [sci_end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
    char* at_out = out;
    const char* at = buffer;
    if (*at == '-') {
        *at_out++ = '-';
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
    const auto copy = [&](const char* from, std::size_t length) {
        std::memcpy(at_out, from, length);
        at_out += length;
    };
    const auto zeros = [&](std::size_t length) {
        std::memset(at_out, '0', length);
        at_out += length;
    };
    if (k <= n && n <= 21) {
        copy(digits, count(k));
        zeros(count(n - k));
    } else if (0 < n && n <= 21) {
        copy(digits, count(n));
        *at_out++ = '.';
        copy(digits + n, count(k - n));
    } else if (-6 < n && n <= 0) {
        copy("0.", 2);
        zeros(count(-n));
        copy(digits, count(k));
    } else {
        *at_out++ = digits[0];
        if (k > 1) {
            *at_out++ = '.';
            copy(digits + 1, count(k - 1));
        }
        *at_out++ = 'e';
        *at_out++ = n - 1 >= 0 ? '+' : '-';
        auto [exp_end, exp_ec] = std::to_chars(at_out, at_out + 8, std::abs(n - 1));
        at_out = exp_end;
    }
    return static_cast<std::size_t>(at_out - out);
}

} // namespace

std::string js_number_text(double number) {
    char buffer[40];
    return std::string(buffer, format_js_number(buffer, number));
}

namespace {

// The text being written: `text_` is kept at its full allocated length so that bytes can be
// written through a pointer; only the first `used_` of them are written yet.
class Writer {
public:
    explicit Writer(std::size_t expected) { grow(expected); }

    // Room for `count` more bytes, written from the pointer answered; `advance` counts them.
    char* room(std::size_t count) {
        if (text_.size() - used_ < count) {
            grow(count);
        }
        return text_.data() + used_;
    }
    void advance(std::size_t count) { used_ += count; }
    void append(const char* bytes, std::size_t count) {
        std::memcpy(room(count), bytes, count);
        used_ += count;
    }
    void put(char byte) {
        *room(1) = byte;
        ++used_;
    }
    std::string finish() && {
        text_.resize(used_);
        return std::move(text_);
    }

private:
    void grow(std::size_t count) {
        const std::size_t wanted = std::max(text_.size() * 2, used_ + count);
        text_.resize(used_); // only the written bytes move to the larger block
        text_.resize_and_overwrite(wanted, [](char*, std::size_t size) { return size; });
    }

    std::string text_;
    std::size_t used_ = 0;
};

// Per byte, what follows the backslash of its escape: 0 for a byte written as it is, 'u' for
// the \u00xx form. This is the escaping of boost::json::serialize: '"' and '\\', the control
// characters below 0x20 as \b \t \n \f \r or \u00xx (lower-case hex), every other byte as it is.
constexpr std::array<char, 256> escapes = [] {
    std::array<char, 256> table{};
    for (int byte = 0; byte < 0x20; ++byte) {
        table[static_cast<std::size_t>(byte)] = 'u';
    }
    table['\b'] = 'b';
    table['\t'] = 't';
    table['\n'] = 'n';
    table['\f'] = 'f';
    table['\r'] = 'r';
    table['"'] = '"';
    table['\\'] = '\\';
    return table;
}();

// Runs of plain bytes are copied whole.
void write_string(Writer& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    const char* at = text.data();
    const char* const end = at + text.size();
    out.put('"');
    for (;;) {
        const char* plain = at;
        while (at != end && escapes[static_cast<unsigned char>(*at)] == 0) {
            ++at;
        }
        out.append(plain, static_cast<std::size_t>(at - plain));
        if (at == end) {
            break;
        }
        const auto byte = static_cast<unsigned char>(*at++);
        char* escape = out.room(6);
        escape[0] = '\\';
        if (escapes[byte] != 'u') {
            escape[1] = escapes[byte];
            out.advance(2);
        } else {
            escape[1] = 'u';
            escape[2] = '0';
            escape[3] = '0';
            escape[4] = hex[byte >> 4];
            escape[5] = hex[byte & 15];
            out.advance(6);
        }
    }
    out.put('"');
}

template <typename Integer> void write_integer(Writer& out, Integer number) {
    char* at = out.room(24);
    auto [end, ec] = std::to_chars(at, at + 24, number);
    out.advance(static_cast<std::size_t>(end - at));
}

void write_number(Writer& out, double number) {
    out.advance(format_js_number(out.room(32), number));
}

void write_value(Writer& out, const boost::json::value& value) {
    switch (value.kind()) {
    case boost::json::kind::null:
        out.append("null", 4);
        break;
    case boost::json::kind::bool_:
        if (value.get_bool()) {
            out.append("true", 4);
        } else {
            out.append("false", 5);
        }
        break;
    case boost::json::kind::int64:
        write_integer(out, value.get_int64());
        break;
    case boost::json::kind::uint64:
        write_integer(out, value.get_uint64());
        break;
    case boost::json::kind::double_:
        write_number(out, value.get_double());
        break;
    case boost::json::kind::string:
        write_string(out, value.get_string());
        break;
    case boost::json::kind::array: {
        out.put('[');
        bool first = true;
        for (const auto& item : value.get_array()) {
            if (!first) {
                out.put(',');
            }
            first = false;
            write_value(out, item);
        }
        out.put(']');
        break;
    }
    case boost::json::kind::object: {
        out.put('{');
        bool first = true;
        for (const auto& [key, item] : value.get_object()) {
            if (!first) {
                out.put(',');
            }
            first = false;
            write_string(out, key);
            out.put(':');
            write_value(out, item);
        }
        out.put('}');
        break;
    }
    }
}

// About the length of the text, cheaply: strings without their escapes, integers with their
// digits, every other number as long as most doubles print. Large texts are then written into
// one block instead of one that doubles again and again.
std::size_t integer_digits(std::uint64_t number) {
    std::size_t digits = 1;
    while (number >= 10) {
        number /= 10;
        ++digits;
    }
    return digits;
}

std::size_t expected_length(const boost::json::value& value) {
    switch (value.kind()) {
    case boost::json::kind::null:
    case boost::json::kind::bool_:
        return 5;
    case boost::json::kind::int64: {
        const std::int64_t number = value.get_int64();
        return number < 0 ? 1 + integer_digits(0 - static_cast<std::uint64_t>(number))
                          : integer_digits(static_cast<std::uint64_t>(number));
    }
    case boost::json::kind::uint64:
        return integer_digits(value.get_uint64());
    case boost::json::kind::double_:
        return 18;
    case boost::json::kind::string:
        return value.get_string().size() + 2;
    case boost::json::kind::array: {
        std::size_t length = 2;
        for (const auto& item : value.get_array()) {
            length += expected_length(item) + 1;
        }
        return length;
    }
    case boost::json::kind::object: {
        std::size_t length = 2;
        for (const auto& [key, item] : value.get_object()) {
            length += key.size() + 4 + expected_length(item);
        }
        return length;
    }
    }
    return 0;
}

} // namespace

std::string to_json_text(const boost::json::value& value) {
    Writer out(expected_length(value));
    write_value(out, value);
    return std::move(out).finish();
}

} // namespace lanternix::base
