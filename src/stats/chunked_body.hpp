// A strict reader of a body in the chunked transfer coding, fed as the body arrives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qstats::stats {

// Reads a chunked body (RFC 9112 7.1) piece by piece and gives its chunk data back, holding a
// few bytes of state however long the body, its extensions or its trailers run. It takes:
//   - a chunk size of 1 to 16 hex digits whose value fits in 63 bits;
//   - after it, up to CR LF, only blanks (space, tab) and extensions, each ';', a token, and
//     optionally '=' and a token or a quoted string, with blanks around each part;
//   - CR LF after each chunk's data;
//   - after the last chunk (size 0), trailer lines of any bytes but CR, LF and NUL, each
//     ending in CR LF, and then the empty line that ends the body.
// Anything else fails the body at its first byte. libcurl 7.88's own decoder skips whatever
// follows a chunk size up to the line feed, and takes a bare LF or CRs before it: what this
// reader takes, libcurl reads the same way, so that both find the same end of the body.
// Not thread-safe; one body, read on one thread.
class chunkedBody {
public:
    // Takes bytes from the front of `input` up to the next run of chunk data, and that run:
    // returns the run (a part of `input`, empty when none came before `input` ran out) and
    // leaves in `input` what follows it. Takes nothing once the body has ended or failed.
    std::string_view take(std::string_view& input);

    // The empty line after the last chunk has been read; what follows is no part of the body.
    bool ended() const { return state_ == state::ended; }
    // Why the body is refused, set at its first byte out of place: the size line so far
    // ("malformed chunk size line \"2az\""), or what was missing.
    const std::optional<std::string>& failure() const { return failure_; }

private:
    enum class state {
        size,         // in the chunk size's hex digits
        afterSize,    // after the size or an extension's value: blanks, ';' or CR
        extension,    // after ';': blanks, then an extension's name
        name,         // in an extension's name
        afterName,    // after the name and blanks: '=', ';' or CR
        value,        // after '=': blanks, then a token or a quoted string
        token,        // in a token value
        quoted,       // in a quoted string
        escaped,      // after a backslash in a quoted string
        sizeLineEnd,  // after the size line's CR: its LF
        data,         // in chunk data
        dataEnd,      // after the data: CR
        dataEndLf,    // after the data and CR: LF
        trailer,      // at the start of a trailer line, or of the empty line that ends the body
        inTrailer,    // in a trailer line
        trailerEnd,   // after a trailer line's CR: its LF
        lastLineEnd,  // after the last line's CR: its LF
        ended,
        failed,
    };

    // Moves on by one byte of framing; false when it breaks the framing (failure() says how).
    bool step(char c);
    void fail(std::string why);
    void sizeLineByte(char c);

    state state_ = state::size;
    std::uint64_t size_ = 0;  // of the chunk whose size line is read, then what is left of it
    unsigned digits_ = 0;     // of the size read so far
    std::string sizeLine_;    // the size line so far, up to kShownLine bytes, for the failure
    std::optional<std::string> failure_;
};

}  // namespace qstats::stats
