// UTF-8: decoding one character.
#include "base/utf8.hpp"

namespace qstats::base {

utf8Char decodeUtf8(std::string_view text) {
    if (text.empty()) return {};
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) return {lead, 1};
    // Per lead byte: the length and the allowed range of the second byte. Narrowing that
    // range after E0, ED, F0 and F4 is what rules out overlong forms, surrogates and values
    // above U+10FFFF without decoding them first.
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    char32_t cp = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        cp = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        cp = lead & 0x0f;
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        cp = lead & 0x07;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        return {};  // continuation byte, C0, C1 or F5..FF
    }
    if (text.size() < length) return {};
    for (std::size_t i = 1; i < length; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xbf)) return {};
        cp = (cp << 6) | (b & 0x3f);
    }
    return {cp, length};
}

}  // namespace qstats::base
