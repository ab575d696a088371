// Follows the bytes given to the JSON parser to word its syntax errors.
#include "json/syntax_context.hpp"

namespace qstats {
namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

std::string quoteJsonByte(char c) {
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
    if (byte >= 0x20 && byte < 0x7f) return std::string{'\'', c, '\''};
    static constexpr char kHex[] = "0123456789abcdef";
    return std::string{'\'', '\\', 'x', kHex[byte >> 4], kHex[byte & 0xf], '\''};
}

void JsonSyntaxContext::startToken(char c) {
    switch (c) {
        case '{':
            last_ = Last::objectOpen;
            break;
        case '[':
            last_ = Last::arrayOpen;
            break;
        case ':':
            last_ = Last::colon;
            break;
        case ',':
            last_ = Last::comma;
            break;
        case '}':
        case ']':
            last_ = Last::value;
            break;
        case '"':
            lex_ = Lex::string;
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
            lex_ = Lex::numberMinus;
            break;
        case '0':
            lex_ = Lex::numberZero;
            break;
        default:
            // White space, or a byte the parser rejects (and nobody steps past).
            if (isDigit(c)) lex_ = Lex::numberInt;
            break;
    }
    if (c == 't' || c == 'f' || c == 'n') {
        lex_ = Lex::literal;
        index_ = 1;
    }
}

// A number ends at the first byte that cannot continue it; that byte is the next token's.
void JsonSyntaxContext::endNumber(char c) {
    lex_ = Lex::between;
    last_ = Last::value;
    startToken(c);
}

void JsonSyntaxContext::step(char c) {
    switch (lex_) {
        case Lex::between:
            startToken(c);
            break;
        case Lex::string:
            if (c == '"') {
                lex_ = Lex::between;
                last_ = Last::value;
            } else if (c == '\\') {
                lex_ = Lex::stringEscape;
            }
            break;
        case Lex::stringEscape:
            lex_ = c == 'u' ? Lex::stringHex : Lex::string;
            index_ = 0;
            break;
        case Lex::stringHex:
            if (++index_ == 4) lex_ = Lex::string;
            break;
        case Lex::literal:
            if (literal_[++index_] == '\0') {
                lex_ = Lex::between;
                last_ = Last::value;
            }
            break;
        case Lex::numberMinus:
            lex_ = c == '0' ? Lex::numberZero : Lex::numberInt;
            break;
        case Lex::numberZero:
        case Lex::numberInt:
            if (c == '.') {
                lex_ = Lex::numberDot;
            } else if (c == 'e' || c == 'E') {
                lex_ = Lex::numberE;
            } else if (!isDigit(c) || lex_ == Lex::numberZero) {
                endNumber(c);
            }
            break;
        case Lex::numberDot:
            lex_ = Lex::numberFrac;
            break;
        case Lex::numberFrac:
            if (c == 'e' || c == 'E') {
                lex_ = Lex::numberE;
            } else if (!isDigit(c)) {
                endNumber(c);
            }
            break;
        case Lex::numberE:
            lex_ = isDigit(c) ? Lex::numberExp : Lex::numberESign;
            break;
        case Lex::numberESign:
            lex_ = Lex::numberExp;
            break;
        case Lex::numberExp:
            if (!isDigit(c)) endNumber(c);
            break;
    }
}

std::string JsonSyntaxContext::expectation(bool inObject, bool afterKey) const {
    switch (lex_) {
        case Lex::string:
            return "in string literal";
        case Lex::stringEscape:
            return "in string escape code";
        case Lex::stringHex:
            return "in \\u hexadecimal character escape";
        case Lex::literal:
            return std::string("in literal ") + literal_ + " (expecting " +
                   quoteJsonByte(literal_[index_]) + ")";
        case Lex::numberMinus:
            return "in numeric literal";
        case Lex::numberDot:
            return "after decimal point in numeric literal";
        case Lex::numberE:
        case Lex::numberESign:
            return "in exponent of numeric literal";
        default:
            break;
    }
    // Between tokens; a number that could end here has ended (the offending byte ended it).
    const bool afterValue = lex_ != Lex::between || last_ == Last::value;
    if (afterValue) {
        if (!inObject) return "after array element";
        return afterKey ? "after object key" : "after object key:value pair";
    }
    switch (last_) {
        case Last::objectOpen:
            return "looking for beginning of object key string";
        case Last::comma:
            return inObject ? "looking for beginning of object key string"
                            : "looking for beginning of value";
        default:
            return "looking for beginning of value";
    }
}

std::string JsonSyntaxContext::describe(char offending, bool inObject, bool afterKey) const {
    return "invalid character " + quoteJsonByte(offending) + " " + expectation(inObject, afterKey);
}

}  // namespace qstats
