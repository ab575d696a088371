// ASCII character classes, and ASCII text compared without regard to letter case (header
// names, URL schemes and hosts).
#pragma once

#include <algorithm>
#include <boost/url/grammar/ci_string.hpp>
#include <string_view>

namespace qstats::base {

// True for the ASCII digits '0' to '9' alone: unlike std::isdigit, it reads no locale and takes
// a char of any value. Pure; any thread.
constexpr bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// True when `a` and `b` are equal once ASCII letters are folded to lower case. Pure; any
// thread.
//
// Not Beast's iequals nor Boost.URL's ci_is_equal: in Boost 1.81 both read one byte past
// the end of their arguments once the first difference is one of case alone (found by the
// path fuzzer under AddressSanitizer), and a view can end where its buffer does.
inline bool equalsNoCase(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return boost::urls::grammar::to_lower(x) == boost::urls::grammar::to_lower(y);
    });
}

// True when `text` begins with `prefix`, compared as equalsNoCase does. Pure; any thread.
inline bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalsNoCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace qstats::base
