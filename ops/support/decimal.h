#pragma once
#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

namespace larkspan::ops {

// The value of a decimal numeral already checked to be one (optional sign, digits with an optional
// fraction, optional exponent), rounded as JavaScript's Number() and strtod round it, without copying.
inline double decimal_value(std::string_view s)
{
    bool negative = !s.empty() && s.front() == '-';
    std::string_view digits = !s.empty() && (s.front() == '-' || s.front() == '+') ? s.substr(1) : s;
    // Up to 15 digits without fraction or exponent are exact as an integer.
    if (!digits.empty() && digits.size() <= 15 && digits.find_first_not_of("0123456789") == std::string_view::npos) {
        double value = 0;
        for (char c : digits) value = value * 10 + (c - '0');
        return negative ? -value : value;
    }
    double value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Overflow and underflow leave the value alone; strtod gives the infinity or the zero.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::strtod(std::string(s).c_str(), nullptr);
    return negative ? -value : value;
}

}
