// Decimal numbers read from text that must hold nothing else.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>

namespace qstats::base {

// The number that `text` spells, in decimal, with nothing before or after it (no blanks, no
// plus sign); nothing when it spells none or one out of T's range. Pure; any thread.
template <class T>
std::optional<T> parseNumber(std::string_view text) {
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace qstats::base
