// Fuzz target for the quoted form: whatever the bytes, the output is safe to show.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/quote.hpp"

namespace {

// A strict UTF-8 check written apart from quote.cpp's decoder, so a shared mistake cannot
// hide: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t length;
        std::uint32_t cp;
        if (b < 0x80) {
            ++i;
            continue;
        } else if ((b & 0xe0) == 0xc0) {
            length = 2;
            cp = b & 0x1f;
        } else if ((b & 0xf0) == 0xe0) {
            length = 3;
            cp = b & 0x0f;
        } else if ((b & 0xf8) == 0xf0) {
            length = 4;
            cp = b & 0x07;
        } else {
            return false;
        }
        if (s.size() - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3f);
        }
        constexpr std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMinimum[length] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
            return false;
        }
        i += length;
    }
    return true;
}

bool isPlainAscii(unsigned char c) {
    return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\';
}

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string out = qstats::base::quoted(input);

    check(out.size() >= 2 && out.front() == '"' && out.back() == '"');
    check(isValidUtf8(out));
    bool allPlain = true;
    for (char ch : input) allPlain = allPlain && isPlainAscii(static_cast<unsigned char>(ch));
    if (allPlain) check(out == "\"" + std::string(input) + "\"");

    // No control byte anywhere, and every inner quote is escaped: a reader that honours
    // backslashes finds the string's end at the last byte and nowhere before.
    bool escaped = false;
    for (std::size_t i = 1; i + 1 < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        check(c >= 0x20 && c != 0x7f);
        check(escaped || c != '"');
        escaped = !escaped && c == '\\';
    }
    check(!escaped);

    // Appending keeps what the buffer already held.
    std::string appended = "{\"error\":";
    qstats::base::appendQuoted(appended, input);
    check(appended == "{\"error\":" + out);
    return 0;
}
