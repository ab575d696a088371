// Follows the bytes given to the JSON parser to word its syntax errors.
#include "json/syntax_context.hpp"

#include <boost/algorithm/hex.hpp>
#include <iterator>

#include "base/ascii.hpp"

namespace qstats::json {

// Only one byte is quoted, so a rejected multi-byte UTF-8 character shows as its first byte alone:
// for é (c3 a9) the text is '\xc3'.
std::string quoteByte(char c) {
    switch (c) {
        case '\'':
            return R"('\'')";
        case '\\':
            return R"('\\')";
        case '\n':
            return R"('\n')";
        case '\r':
            return R"('\r')";
        case '\t':
            return R"('\t')";
        default:
            break;
    }
    const auto byte = static_cast<unsigned char>(c);
    // Printable ASCII, space to '~', stands for itself; control bytes, DEL and everything from
    // 0x80 up go on to the two-digit hex form.
    if (byte >= 0x20 && byte < 0x7f) return std::string{'\'', c, '\''};
    std::string text = "'\\x";
    boost::algorithm::hex_lower(&byte, &byte + 1, std::back_inserter(text));
    text.push_back('\'');
    return text;
}

// Takes the first byte of whatever comes between tokens. Punctuation is complete at once and goes
// into last_; a string, literal or number only sets lex_, and last_ becomes value when it ends.
// White space changes neither, so last_ still names the last token after blanks.
void syntaxContext::startToken(char c) {
    switch (c) {
        case '{':
            last_ = lastToken::objectOpen;
            break;
        case '[':
            last_ = lastToken::arrayOpen;
            break;
        case ':':
            last_ = lastToken::colon;
            break;
        case ',':
            last_ = lastToken::comma;
            break;
        // A closed container is a finished value of the container around it, so after "[[1]" the
        // state is the same as after "[1 ".
        case '}':
        case ']':
            last_ = lastToken::value;
            break;
        case '"':
            lex_ = lexState::string;
            break;
        case 't':
            literal_ = "true";
            break;
        case 'f':
            literal_ = "false";
            break;
        case 'n':
            literal_ = "null";
            break;
        case '-':
            lex_ = lexState::numberMinus;
            break;
        case '0':
            lex_ = lexState::numberZero;
            break;
        default:
            // White space, or a byte the parser rejects (and nobody steps past).
            if (base::isDigit(c)) lex_ = lexState::numberInt;
            break;
    }
    if (c == 't' || c == 'f' || c == 'n') {
        lex_ = lexState::literal;
        // The first letter is already consumed, so index_ names the second, the next one expected.
        index_ = 1;
    }
}

// A number ends at the first byte that cannot continue it; that byte is the next token's.
void syntaxContext::endNumber(char c) {
    // last_ must be set before startToken, which may replace it: in "12," the comma overwrites
    // value, while in "12 " value stays.
    lex_ = lexState::between;
    last_ = lastToken::value;
    startToken(c);
}

// Bytes are not checked here: a state takes whatever arrives as the legal continuation, so a byte
// may be stepped only once the parser has accepted it.
void syntaxContext::step(char c) {
    switch (lex_) {
        case lexState::between:
            startToken(c);
            break;
        case lexState::string:
            if (c == '"') {
                lex_ = lexState::between;
                last_ = lastToken::value;
            } else if (c == '\\') {
                lex_ = lexState::stringEscape;
            }
            break;
        case lexState::stringEscape:
            lex_ = c == 'u' ? lexState::stringHex : lexState::string;
            index_ = 0;
            break;
        case lexState::stringHex:
            if (++index_ == 4) lex_ = lexState::string;
            break;
        case lexState::literal:
            // For "true", index_ goes from 1 to 2 at 'r', 3 at 'u' and 4 at 'e', where the
            // terminator ends the literal.
            if (literal_[++index_] == '\0') {
                lex_ = lexState::between;
                last_ = lastToken::value;
            }
            break;
        case lexState::numberMinus:
            lex_ = c == '0' ? lexState::numberZero : lexState::numberInt;
            break;
        case lexState::numberZero:
        case lexState::numberInt:
            if (c == '.') {
                lex_ = lexState::numberDot;
            } else if (c == 'e' || c == 'E') {
                lex_ = lexState::numberE;
            } else if (!base::isDigit(c) || lex_ == lexState::numberZero) {
                // No digit may follow a leading zero, so numberZero ends at any byte but '.', 'e'
                // or 'E'.
                endNumber(c);
            }
            break;
        case lexState::numberDot:
            lex_ = lexState::numberFrac;
            break;
        case lexState::numberFrac:
            if (c == 'e' || c == 'E') {
                lex_ = lexState::numberE;
            } else if (!base::isDigit(c)) {
                endNumber(c);
            }
            break;
        case lexState::numberE:
            lex_ = base::isDigit(c) ? lexState::numberExp : lexState::numberESign;
            break;
        case lexState::numberESign:
            lex_ = lexState::numberExp;
            break;
        case lexState::numberExp:
            if (!base::isDigit(c)) endNumber(c);
            break;
    }
}

// The cases of this switch are the states in which the token is still incomplete. The number
// states that could end here fall through to the checks on last_.
std::string syntaxContext::expectation(bool inObject, bool afterKey) const {
    switch (lex_) {
        case lexState::string:
            return "in string literal";
        case lexState::stringEscape:
            return "in string escape code";
        case lexState::stringHex:
            return "in \\u hexadecimal character escape";
        case lexState::literal:
            // index_ is the letter that should have come: after "tru" it is 3, giving "in literal
            // true (expecting 'e')". It never reaches the terminator here, because step() leaves
            // the literal state there.
            return std::string("in literal ") + literal_ + " (expecting " +
                   quoteByte(literal_[index_]) + ")";
        case lexState::numberMinus:
            return "in numeric literal";
        case lexState::numberDot:
            return "after decimal point in numeric literal";
        case lexState::numberE:
        case lexState::numberESign:
            return "in exponent of numeric literal";
        default:
            break;
    }
    // Between tokens; a number that could end here has ended (the offending byte ended it).
    const bool afterValue = lex_ != lexState::between || last_ == lastToken::value;
    // While a number is open, last_ still names the token before it, hence the test of lex_: in
    // "[12x" last_ is arrayOpen, yet the answer is "after array element".
    if (afterValue) {
        if (!inObject) return "after array element";
        return afterKey ? "after object key" : "after object key:value pair";
    }
    switch (last_) {
        case lastToken::objectOpen:
            return "looking for beginning of object key string";
        // A comma promises a key in an object but a value in an array: the '}' of {"a":1,} is
        // reported as "looking for beginning of object key string", the ']' of [1,] as "looking
        // for beginning of value".
        case lastToken::comma:
            return inObject ? "looking for beginning of object key string"
                            : "looking for beginning of value";
        default:
            return "looking for beginning of value";
    }
}

// `offending` must not have been stepped: it would move the state on, and the message would
// describe the place after it.
std::string syntaxContext::describe(char offending, bool inObject, bool afterKey) const {
    return "invalid character " + quoteByte(offending) + " " + expectation(inObject, afterKey);
}

}  // namespace qstats::json
