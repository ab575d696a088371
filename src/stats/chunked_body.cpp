// A strict reader of a body in the chunked transfer coding, fed as the body arrives.
#include "stats/chunked_body.hpp"

#include <algorithm>
#include <limits>

#include "base/quote.hpp"

namespace qstats::stats {

namespace {

constexpr unsigned kMaxDigits = 16;  // as libcurl 7.88 takes at most
// The largest signed 64-bit value, 2^63 - 1; step() checks against it before each multiplication,
// so size_ can't wrap.
constexpr std::uint64_t kMaxSize = std::numeric_limits<std::int64_t>::max();  // libcurl's too
// How much of a size line a failure shows.
constexpr std::size_t kShownLine = 64;

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// RFC 9110 5.6.2: the bytes of a token.
bool isTokenByte(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// RFC 9110 5.6.4: what a quoted string holds as it is (qdtext), and after a backslash.
bool isQuotedByte(unsigned char c) {
    // The two gaps leave out 0x22, the quote that ends the string, and 0x5c, the backslash that
    // starts an escape. The parameter is unsigned because bytes from 0x80 up would be negative in
    // a signed char and fail the last test.
    return c == '\t' || c == ' ' || c == 0x21 || (c >= 0x23 && c <= 0x5b) ||
           (c >= 0x5d && c <= 0x7e) || c >= 0x80;
}
bool isEscapedByte(unsigned char c) {
    return c == '\t' || (c >= 0x20 && c <= 0x7e) || c >= 0x80;
}

}  // namespace

// An empty result means that the input ran out, the body ended or it failed; ended() and failure()
// tell which. A returned run points into the caller's buffer and lives no longer than it does.
std::string_view chunkedBody::take(std::string_view& input) {
    while (!input.empty() && state_ != state::ended && state_ != state::failed) {
        if (state_ == state::data) {
            // The minimum is taken in 64 bits, before the cast, so a chunk size beyond size_t is
            // not truncated. A chunk may span many inputs: size 10 with 4 bytes at hand gives
            // those 4 and leaves size_ at 6.
            const std::size_t run =
                static_cast<std::size_t>(std::min<std::uint64_t>(size_, input.size()));
            const std::string_view data = input.substr(0, run);
            input.remove_prefix(run);
            size_ -= run;
            if (size_ == 0) state_ = state::dataEnd;
            return data;
        }
        const char c = input.front();
        input.remove_prefix(1);
        if (!step(c)) break;
    }
    return {};
}

void chunkedBody::fail(std::string why) {
    state_ = state::failed;
    failure_ = std::move(why);
}

void chunkedBody::sizeLineByte(char c) {
    // Keeps one byte more than is shown: the 65th is never printed, but tells sizeLineFails that
    // the line was cut.
    if (sizeLine_.size() <= kShownLine) sizeLine_ += c;
}

// One byte of framing. In the size line, a byte that fits none of what may come next fails
// it with the line so far, that byte included.
bool chunkedBody::step(char c) {
    const auto sizeLineFails = [&] {
        sizeLineByte(c);
        const bool cut = sizeLine_.size() > kShownLine;
        fail("malformed chunk size line " +
             base::quoted(std::string_view(sizeLine_).substr(0, kShownLine)) + (cut ? "..." : ""));
        return false;
    };
    // What may follow a size or an extension's part where it could end: a blank, the next
    // extension, or the line end.
    const auto partEnds = [&](state afterBlank) {
        // The caller picks the state after a blank, because '=' may still follow a name ("a =b")
        // but not a size or a finished value.
        if (isBlank(c)) {
            state_ = afterBlank;
        } else if (c == ';') {
            state_ = state::extension;
        } else if (c == '\r') {
            state_ = state::sizeLineEnd;
        } else {
            return sizeLineFails();
        }
        sizeLineByte(c);
        return true;
    };
    switch (state_) {
        case state::size:
            if (const int digit = hexValue(c); digit >= 0) {
                // Tested before multiplying. With 0x7ffffffffffffff read (15 digits), a last digit
                // f gives exactly kMaxSize and passes; from 0x800000000000000 any further digit
                // fails. The digit count also bounds leading zeros, which never raise the value.
                if (++digits_ > kMaxDigits || size_ > (kMaxSize - digit) / 16) {
                    sizeLineByte(c);
                    fail("chunk size " + base::quoted(sizeLine_) + " too large");
                    return false;
                }
                size_ = size_ * 16 + digit;
                sizeLineByte(c);
                return true;
            }
            // Without this, an empty size line would count as size 0 and so as the last chunk.
            if (digits_ == 0) return sizeLineFails();
            return partEnds(state::afterSize);
        case state::afterSize:
            return partEnds(state::afterSize);
        case state::extension:
            if (isBlank(c)) break;
            if (!isTokenByte(c)) return sizeLineFails();
            state_ = state::name;
            break;
        case state::name:
            if (isTokenByte(c)) break;
            if (c == '=') {
                state_ = state::value;
                break;
            }
            return partEnds(state::afterName);
        case state::afterName:
            if (c == '=') {
                state_ = state::value;
                break;
            }
            return partEnds(state::afterName);
        case state::value:
            if (isBlank(c)) break;
            if (c == '"') {
                state_ = state::quoted;
            } else if (isTokenByte(c)) {
                state_ = state::token;
            } else {
                return sizeLineFails();
            }
            break;
        case state::token:
            if (isTokenByte(c)) break;
            // Goes to afterSize, not afterName, so a second '=' as in "a=b =c" is refused.
            return partEnds(state::afterSize);
        case state::quoted:
            if (c == '"') {
                state_ = state::afterSize;
            } else if (c == '\\') {
                state_ = state::escaped;
            } else if (!isQuotedByte(static_cast<unsigned char>(c))) {
                // CR and LF are refused here and after a backslash, so a quoted string can't run
                // past the end of its line.
                return sizeLineFails();
            }
            break;
        case state::escaped:
            if (!isEscapedByte(static_cast<unsigned char>(c))) return sizeLineFails();
            state_ = state::quoted;
            break;
        case state::sizeLineEnd:
            if (c != '\n') return sizeLineFails();
            // Any spelling of zero, such as "000", marks the last chunk. size_ needs no reset for
            // the next chunk, since take() counts it down to 0 before leaving the data.
            state_ = size_ == 0 ? state::trailer : state::data;
            digits_ = 0;
            sizeLine_.clear();
            return true;
        case state::dataEnd:
        case state::dataEndLf:
            if (c != (state_ == state::dataEnd ? '\r' : '\n')) {
                fail("no CRLF after a chunk's data");
                return false;
            }
            state_ = state_ == state::dataEnd ? state::dataEndLf : state::size;
            return true;
        case state::trailer:
        case state::inTrailer:
            if (c == '\r') {
                // A CR at the start of a line belongs to the empty line that ends the body; after
                // other bytes it ends only that trailer. "X: 1\r\n\r\n" passes through inTrailer,
                // trailerEnd, trailer and lastLineEnd to ended.
                state_ = state_ == state::trailer ? state::lastLineEnd : state::trailerEnd;
                return true;
            }
            if (c == '\n' || c == '\0') {
                fail("malformed trailer section");
                return false;
            }
            state_ = state::inTrailer;
            return true;
        case state::trailerEnd:
        case state::lastLineEnd:
            if (c != '\n') {
                fail("malformed trailer section");
                return false;
            }
            state_ = state_ == state::trailerEnd ? state::trailer : state::ended;
            return true;
        case state::data:
        case state::ended:
        case state::failed:
            return false;  // take() handles these itself
    }
    // Reached only by the size line cases that break out of the switch; partEnds and sizeLineFails
    // record their byte themselves, so none is added twice.
    sizeLineByte(c);
    return true;
}

}  // namespace qstats::stats
