// Cuts a JSON body into the pieces that Boost.JSON's basic_parser is fed, so that it reports
// every syntax error at the offending byte and accepts unpaired surrogate escapes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qstats::json {

// basic_parser (Boost 1.81) has two habits that this undoes without changing what the text
// means:
//  - When a whole literal or \u escape sits in one buffer it takes a fast path that reports a
//    bad byte at the token's first byte (literals) or a digit off (escapes), while the
//    byte-at-a-time path reports the offending byte itself. So a piece ends right after the
//    first letter of every literal and after the 'u' of every \u escape: the parser then
//    always takes the exact path, however the body was chunked.
//  - It rejects escaped UTF-16 surrogates that are not part of a pair, which RFC 8259 allows.
//    Each such escape is rewritten in place to \ufffd, which is what a decoder would turn it
//    into. Deciding that takes up to 12 bytes of look-ahead, so the bytes of an escape that
//    straddles a chunk boundary are held back until the next chunk.
// No byte is added or removed: the concatenated pieces are as long as the body.
//
// The string tracking is right for well-formed text; after the first syntax error (where the
// parser stops reading) the cuts are arbitrary but harmless. One shaper serves one body;
// not thread-safe.
class feedShaper {
public:
    // Takes the next chunk of the body. Pieces handed out before become invalid.
    void push(std::string_view chunk);

    // Marks the end of the body: held-back bytes are released as they are.
    void finish();

    // The next piece for the parser, or an empty view once everything that can be released
    // has been handed out. The view stays valid until the next push().
    std::string_view next();

private:
    // What the \u escape starting at buf_[at] turns out to be.
    enum class escapeKind { plain, pair, lone, badHex, needMore };

    escapeKind classify(std::size_t at) const;
    std::string_view cut(std::size_t end);

    std::string buf_;
    std::size_t emitted_ = 0;  // buf_[0, emitted_) has been handed out
    std::size_t scanned_ = 0;  // buf_[emitted_, scanned_) is decided and needs no cut
    bool inString_ = false;
    bool ended_ = false;
};

}  // namespace qstats::json
