// The quoted form of a text: how the service shows arbitrary bytes (error messages) safely.
#pragma once

#include <string>
#include <string_view>

namespace qstats::base {

// Appends the quoted form of `text` to `out`: a double quote, the text, a closing double
// quote. The text is decoded as UTF-8 from left to right:
//   - a byte that does not begin a valid UTF-8 sequence (stray continuation byte, truncated
//     or overlong sequence, encoded surrogate, value above U+10FFFF) becomes \xHH, and
//     decoding resumes at the next byte;
//   - `"` and `\` become \" and \\;
//   - a printable character (see isPrintable) is copied unchanged;
//   - U+0007..U+000D become \a \b \t \n \v \f \r;
//   - any other character below U+0020, and U+007F, becomes \xHH;
//   - any other character becomes \uHHHH below U+10000 and \UHHHHHHHH above,
// with lowercase hexadecimal digits throughout. This is not a JSON string encoder, though
// its output is valid UTF-8 and holds no control byte. Never fails; allocates at most a few
// times per call, never per character. Any thread.
void appendQuoted(std::string& out, std::string_view text);

// The quoted form of `text` as a new string; see appendQuoted.
std::string quoted(std::string_view text);

// Without this exact match, argument-dependent lookup makes an unqualified quoted(aString)
// pick std::quoted from <iomanip> over the string_view overload.
inline std::string quoted(const std::string& text) {
    return quoted(std::string_view(text));
}

// True for U+0020..U+007E, for U+00A1..U+00FF except U+00AD, and above U+00FF for every
// code point whose Unicode 15.0 general category is a letter, mark, number, punctuation or
// symbol. False for everything else, including surrogates and values above U+10FFFF.
bool isPrintable(char32_t c);

}  // namespace qstats::base
