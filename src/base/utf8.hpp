// UTF-8: decoding one character, and writing a Unicode scalar value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qstats::base {

// One character at the start of a text: its code point and how many bytes it takes.
struct utf8Char {
    char32_t codePoint = 0;
    std::size_t length = 0;  // 0: the text does not begin with a well-formed sequence
};

// Decodes the character at the start of `text`. Length 0 for an empty text and for a
// byte that begins no well-formed sequence: a stray continuation byte, a lead byte of C0,
// C1 or F5..FF, and a truncated, overlong or surrogate sequence or one above U+10FFFF.
// A caller that steps past such a byte alone resumes at the next one. Pure; any thread.
utf8Char decodeUtf8(std::string_view text);

// Appends `cp` (a scalar value: at most U+10FFFF and no surrogate) encoded as UTF-8.
inline void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

}  // namespace qstats::base
