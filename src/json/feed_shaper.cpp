// Cuts a JSON body into parser pieces: exact error positions, unpaired surrogates accepted.
#include "json/feed_shaper.hpp"

#include <algorithm>
#include <boost/url/grammar/hexdig_chars.hpp>

namespace qstats::json {
namespace {

namespace grammar = boost::urls::grammar;

// Byte k of an escaped low surrogate, \uDC00 to \uDFFF.
bool lowSurrogateByte(std::size_t k, char c) {
    switch (k) {
        case 0:
            return c == '\\';
        case 1:
            return c == 'u';
        case 2:
            return c == 'd' || c == 'D';
        case 3:
            return (c >= 'c' && c <= 'f') || (c >= 'C' && c <= 'F');
        default:
            return grammar::hexdig_chars(c);
    }
}

constexpr std::size_t kEscapeSize = 6;  // \uXXXX

}  // namespace

void feedShaper::push(std::string_view chunk) {
    buf_.erase(0, emitted_);
    scanned_ -= emitted_;
    emitted_ = 0;
    buf_.append(chunk);
}

void feedShaper::finish() {
    ended_ = true;
}

// buf_[at] is the backslash of "\u". At the end of the body a truncated escape is left as it
// is: the string cannot be closed any more, so the parser reports the early end either way.
feedShaper::escapeKind feedShaper::classify(std::size_t at) const {
    const escapeKind truncated = ended_ ? escapeKind::plain : escapeKind::needMore;
    unsigned unit = 0;
    for (std::size_t i = at + 2; i < at + kEscapeSize; ++i) {
        if (i >= buf_.size()) return truncated;
        const int digit = grammar::hexdig_value(buf_[i]);
        if (digit < 0) return escapeKind::badHex;
        unit = unit * 16 + static_cast<unsigned>(digit);
    }
    if (unit < 0xD800 || unit > 0xDFFF) return escapeKind::plain;
    if (unit >= 0xDC00) return escapeKind::lone;
    // A high surrogate is half of a pair only when an escaped low one follows at once.
    for (std::size_t k = 0; k < kEscapeSize; ++k) {
        const std::size_t i = at + kEscapeSize + k;
        if (i >= buf_.size()) return truncated;
        if (!lowSurrogateByte(k, buf_[i])) return escapeKind::lone;
    }
    return escapeKind::pair;
}

std::string_view feedShaper::next() {
    while (scanned_ < buf_.size()) {
        const std::size_t at = scanned_;
        const char c = buf_[at];
        if (!inString_) {
            ++scanned_;
            if (c == '"') {
                inString_ = true;
            } else if (c == 't' || c == 'f' || c == 'n') {
                return cut(scanned_);
            }
            continue;
        }
        if (c != '\\') {
            inString_ = c != '"';
            ++scanned_;
            continue;
        }
        if (at + 1 == buf_.size()) {
            if (!ended_) break;  // what it escapes arrives with the next chunk
            ++scanned_;
            continue;
        }
        if (buf_[at + 1] != 'u') {
            scanned_ += 2;
            continue;
        }
        switch (classify(at)) {
            case escapeKind::needMore:
                return cut(at);
            case escapeKind::lone:
                buf_.replace(at + 2, 4, "fffd");
                scanned_ = at + kEscapeSize;
                break;
            case escapeKind::plain:
                scanned_ = std::min(at + kEscapeSize, buf_.size());
                break;
            case escapeKind::pair:
                scanned_ = at + 2 * kEscapeSize;
                break;
            case escapeKind::badHex:
                scanned_ = at + 2;
                break;
        }
        return cut(at + 2);
    }
    return cut(scanned_);
}

std::string_view feedShaper::cut(std::size_t end) {
    const std::string_view piece(buf_.data() + emitted_, end - emitted_);
    emitted_ = end;
    return piece;
}

}  // namespace qstats::json
