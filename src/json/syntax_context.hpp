// Follows the bytes given to the JSON parser closely enough to say, at a syntax error, what
// the parser was looking for when it met the offending byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qstats::json {

// The parser's SAX events tell which containers are open and whether a key came last, but not
// where inside a token the parser stands (a literal, a number, a string escape) nor whether
// the ':' or ',' after the last token has been read. This tracks just that, byte by byte,
// assuming the bytes so far are well-formed (true up to the first syntax error).
// A plain value; copying it is cheap. Not thread-safe.
class syntaxContext {
public:
    void step(char c);
    void step(std::string_view bytes) {
        for (char c : bytes) step(c);
    }

    // Whether anything but white space has been seen.
    bool sawValue() const { return lex_ != lexState::between || last_ != lastToken::nothing; }

    // The syntax message for `offending`, the byte the parser rejected right after the bytes
    // stepped so far. `inObject`: the innermost open container is an object; `afterKey`: the
    // last SAX event was a key. E.g. "invalid character '}' after object key".
    std::string describe(char offending, bool inObject, bool afterKey) const;

private:
    // Where inside a token the text stands.
    enum class lexState : std::uint8_t {
        between,  // between tokens
        string,
        stringEscape,  // after the backslash
        stringHex,     // inside the four digits of \u
        literal,       // inside true, false or null
        numberMinus,   // after a leading '-'
        numberZero,    // after a leading 0
        numberInt,
        numberDot,
        numberFrac,
        numberE,      // after 'e' or 'E'
        numberESign,  // after the exponent's sign
        numberExp,
    };
    // The last thing between tokens.
    enum class lastToken : std::uint8_t { nothing, objectOpen, arrayOpen, colon, comma, value };

    void startToken(char c);
    void endNumber(char c);
    std::string expectation(bool inObject, bool afterKey) const;

    lexState lex_ = lexState::between;
    lastToken last_ = lastToken::nothing;
    const char* literal_ = nullptr;  // "true", "false" or "null" while lex_ is literal
    std::uint8_t index_ = 0;         // next byte of literal_, or of the \u digits
};

// `c` quoted for a message: 'x', '\'', '\n', '\x01', '\xc3'.
std::string quoteByte(char c);

}  // namespace qstats::json
