// The environment file: its parser (line ends, keys, the three value kinds, escapes,
// references) and the step that applies the result to the process environment.
#include "front/envfile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/algorithm/hex.hpp>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <set>
#include <vector>

#include "base/ascii.hpp"
#include "base/errno_text.hpp"
#include "base/utf8.hpp"

extern char** environ;

namespace qstats::front {

namespace {

using envMap = std::map<std::string, std::string>;

constexpr const char* kFileName = ".env";
constexpr char32_t kReplacement = 0xfffd;

// One character of a text decoded as UTF-8: where it starts, how many bytes it takes and
// its code point. A byte that is not part of a well-formed sequence is one U+FFFD.
struct charSpan {
    std::size_t pos;
    std::size_t len;
    char32_t cp;
};

charSpan decodeAt(std::string_view s, std::size_t pos) {
    const base::utf8Char c = base::decodeUtf8(s.substr(pos));
    if (c.length == 0) return {pos, 1, kReplacement};
    return {pos, c.length, c.codePoint};
}

std::vector<charSpan> decodeAll(std::string_view s) {
    std::vector<charSpan> chars;
    for (std::size_t pos = 0; pos < s.size(); pos += chars.back().len) {
        chars.push_back(decodeAt(s, pos));
    }
    return chars;
}

// The Unicode White_Space property: skipped before statements and cut from a key's end.
bool isWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
           c == 0x205f || c == 0x3000;
}

// White space within a line: everything else that separates or is trimmed. LF is not one.
bool isBlank(char32_t c) {
    return c == 0x09 || c == 0x0b || c == 0x0c || c == 0x0d || c == 0x20 || c == 0x85 || c == 0xa0;
}

std::size_t skipWhile(std::string_view s, std::size_t pos, bool (*pred)(char32_t)) {
    while (pos < s.size()) {
        charSpan c = decodeAt(s, pos);
        if (!pred(c.cp)) break;
        pos += c.len;
    }
    return pos;
}

enum class keyByte : unsigned char { rejected, allowed, separator };

// Each byte of a key is judged alone, as the Latin-1 character of that code: blanks, '_',
// '.' and the letters and numbers (categories L and N) pass. So a UTF-8 key passes only
// where all of its bytes do, and "é" (C3 A9) does not.
constexpr std::array<keyByte, 256> makeKeyByteTable() {
    std::array<keyByte, 256> t{};
    auto allow = [&t](int from, int to) {
        for (int b = from; b <= to; ++b) t[b] = keyByte::allowed;
    };
    for (int b : {0x09, 0x0b, 0x0c, 0x0d, 0x20, 0x85, 0xa0, int{'_'}, int{'.'}}) allow(b, b);
    allow('0', '9');
    allow('A', 'Z');
    allow('a', 'z');
    for (int b : {0xaa, 0xb5, 0xba, 0xb2, 0xb3, 0xb9}) allow(b, b);
    allow(0xbc, 0xbe);
    allow(0xc0, 0xd6);  // 0xD7 is the multiplication sign
    allow(0xd8, 0xf6);  // 0xF7 is the division sign
    allow(0xf8, 0xff);
    t['='] = keyByte::separator;
    t[':'] = keyByte::separator;
    return t;
}

constexpr std::array<keyByte, 256> kKeyBytes = makeKeyByteTable();

// Every CR LF becomes LF in one pass; a lone CR stays (and still ends an unquoted value).
std::string joinCrLf(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

std::string keyWithoutTrailingWhiteSpace(std::string_view key) {
    std::size_t end = 0;
    for (const charSpan& c : decodeAll(key)) {
        if (!isWhiteSpace(c.cp)) end = c.pos + c.len;
    }
    return std::string(key.substr(0, end));
}

// An unquoted value's line after UTF-8 repair: inline comment cut, blanks trimmed.
std::string unquotedText(std::string_view line) {
    std::string valid;
    for (const charSpan& c : decodeAll(line)) base::appendUtf8(valid, c.cp);
    std::vector<charSpan> chars = decodeAll(valid);
    // The last '#' behind a blank starts the comment; one at the very start is text.
    for (std::size_t k = chars.size(); k-- > 1;) {
        if (chars[k].cp == '#' && isBlank(chars[k - 1].cp)) {
            chars.resize(k);
            break;
        }
    }
    auto blank = [](const charSpan& c) { return isBlank(c.cp); };
    auto first = std::find_if_not(chars.begin(), chars.end(), blank);
    auto last = std::find_if_not(chars.rbegin(), std::make_reverse_iterator(first), blank);
    if (first == chars.end()) return {};
    const std::size_t from = first->pos;
    return valid.substr(from, last->pos + last->len - from);
}

// Double-quoted escapes, two left-to-right passes. The first turns \n and \r into LF and
// CR (a backslash before LF is no match); the second drops the backslash of every other
// pair except \$, which the expansion then reads as an escaped reference. So \\n comes out
// as a backslash and n. Multi-byte characters can be stepped over byte by byte: none of
// their continuation bytes is a backslash.
std::string resolveEscapes(std::string_view raw) {
    std::string once;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] != '\n') {
            const char c = raw[++i];
            if (c == 'n') {
                once += '\n';
            } else if (c == 'r') {
                once += '\r';
            } else {
                once += '\\';
                once += c;
            }
        } else {
            once += raw[i];
        }
    }
    std::string twice;
    for (std::size_t i = 0; i < once.size(); ++i) {
        if (once[i] == '\\' && i + 1 < once.size() && once[i + 1] != '$') ++i;
        twice += once[i];
    }
    return twice;
}

bool isNameByte(char c) {
    return (c >= 'A' && c <= 'Z') || base::isDigit(c) || c == '_';
}

// References, leftmost first and without overlap: an optional backslash, '$', an optional
// '(', an optional '{', an optional upper-case name, an optional '}'; the braces need not
// pair. An escaped reference loses its backslash; a named one becomes the value stored by
// an earlier statement (or nothing), braces and all, while a ')' after it stays as text;
// one without a name stays as it is. What is inserted is not scanned again.
// Inserted values are what can multiply (B=$A$A$A$A, C=$B$B$B$B, ...), so an insertion that
// would take the result past `most` bytes is cut one byte past it, and the rest of `s` is
// left: the caller sees a value too long for its bound without anything beyond it being
// made. What `s` holds itself is bounded by the text, and copied whole.
std::string expandReferences(std::string_view s, const envMap& earlier, std::size_t most) {
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        const bool escaped = s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '$';
        if (!escaped && s[i] != '$') {
            out += s[i++];
            continue;
        }
        const std::size_t dollar = escaped ? i + 1 : i;
        std::size_t j = dollar + 1;
        if (j < s.size() && s[j] == '(') ++j;
        if (j < s.size() && s[j] == '{') ++j;
        const std::size_t nameStart = j;
        while (j < s.size() && isNameByte(s[j])) ++j;
        const std::size_t nameEnd = j;
        if (j < s.size() && s[j] == '}') ++j;
        if (escaped) {
            out.append(s.substr(dollar, j - dollar));
        } else if (nameEnd > nameStart) {
            auto it = earlier.find(std::string(s.substr(nameStart, nameEnd - nameStart)));
            if (it != earlier.end()) {
                if (out.size() + it->second.size() > most) {
                    if (out.size() <= most) out.append(it->second, 0, most + 1 - out.size());
                    return out;
                }
                out += it->second;
            }
        } else {
            out.append(s.substr(i, j - i));
        }
        i = j;
    }
    return out;
}

class fileParser {
public:
    explicit fileParser(std::string_view text) : text_(joinCrLf(text)) {}

    base::fallible<envMap> run() {
        std::size_t pos = 0;
        for (;;) {
            pos = skipWhile(text_, pos, isWhiteSpace);
            if (pos == text_.size()) return std::move(values_);
            if (text_[pos] == '#') {
                // Only LF ends a comment line: in a CR-only file it hides up to the next LF.
                pos = text_.find('\n', pos);
                if (pos == std::string::npos) return std::move(values_);
                continue;
            }
            base::fallible<std::size_t> next = statement(pos);
            if (!next) return next.error();
            pos = *next;
        }
    }

private:
    // Parses the statement at `start`, stores its value, returns where parsing goes on.
    base::fallible<std::size_t> statement(std::size_t start) {
        std::size_t keyStart = start;
        if (text_.compare(start, 6, "export") == 0 && start + 6 < text_.size() &&
            isBlank(decodeAt(text_, start + 6).cp)) {
            keyStart = skipWhile(text_, start + 6, isBlank);
            if (keyStart == text_.size()) return failAt(start, "'export' without a key");
        }
        std::size_t sep = keyStart;
        for (; sep < text_.size(); ++sep) {
            const auto b = static_cast<unsigned char>(text_[sep]);
            const keyByte verdict = kKeyBytes[b];
            if (verdict == keyByte::separator) break;
            if (verdict == keyByte::rejected) {
                if (b == '\n') return failAt(sep, "line without '=' or ':'");
                return failAt(sep, "byte " + hex(b) + " is not allowed in a key");
            }
        }
        // A last line without separator: an entry under the empty key, which is never set.
        if (sep == text_.size()) return unquoted(keyStart, "");

        std::string key =
            keyWithoutTrailingWhiteSpace(std::string_view(text_).substr(keyStart, sep - keyStart));
        const std::size_t valueStart = skipWhile(text_, sep + 1, isBlank);
        if (valueStart < text_.size() && (text_[valueStart] == '"' || text_[valueStart] == '\'')) {
            return quoted(valueStart, std::move(key));
        }
        return unquoted(valueStart, std::move(key));
    }

    base::fallible<std::size_t> unquoted(std::size_t from, std::string key) {
        std::size_t end = text_.find_first_of("\n\r", from);
        if (end == std::string::npos) end = text_.size();
        std::string value = expandReferences(
            unquotedText(std::string_view(text_).substr(from, end - from)), values_, roomFor(key));
        if (auto kept = keep(from, std::move(key), std::move(value)); !kept) return kept.error();
        return end;
    }

    base::fallible<std::size_t> quoted(std::size_t open, std::string key) {
        const char quote = text_[open];
        // A quote right after a backslash never closes, even where that backslash is
        // itself escaped: "C:\\" stays open.
        std::size_t close = open + 1;
        while (close < text_.size() && !(text_[close] == quote && text_[close - 1] != '\\')) {
            ++close;
        }
        if (close == text_.size()) return failAt(open, "quoted value is never closed");
        std::string raw = text_.substr(open + 1, close - open - 1);
        // A raw value can end in the quote only behind a backslash: "x\"" gives x\.
        if (!raw.empty() && raw.back() == quote) raw.pop_back();
        std::string value = quote == '\''
                                ? std::move(raw)
                                : expandReferences(resolveEscapes(raw), values_, roomFor(key));
        if (auto kept = keep(open, std::move(key), std::move(value)); !kept) return kept.error();
        return close + 1;
    }

    // The longest value that `key` may get: its entry within kMaxEnvEntry, and the file's
    // entries so far with it within kMaxEnvTotal. 0 where not even the key fits; keep()
    // then refuses any value.
    std::size_t roomFor(const std::string& key) const {
        const std::size_t most = std::min(kMaxEnvEntry, kMaxEnvTotal - used_);
        return most > entrySize(key, {}) ? most - entrySize(key, {}) : 0;
    }

    // Stores the value of the statement at `at`, or fails, naming the bound, when its entry
    // would pass either.
    base::fallible<void> keep(std::size_t at, std::string key, std::string value) {
        const std::size_t entry = entrySize(key, value);
        if (entry > kMaxEnvEntry) {
            return failAt(at, "value too long: its entry would take more than " +
                                  std::to_string(kMaxEnvEntry) + " bytes");
        }
        if (entry > kMaxEnvTotal - used_) {
            return failAt(at, "values too long: the file's entries would take more than " +
                                  std::to_string(kMaxEnvTotal) + " bytes");
        }
        used_ += entry;
        values_[std::move(key)] = std::move(value);
        return {};
    }

    // What `NAME=value` takes as an environment string: the two texts, '=' and the NUL.
    static std::size_t entrySize(std::string_view key, std::string_view value) {
        return key.size() + value.size() + 2;
    }

    base::failure failAt(std::size_t pos, const std::string& what) const {
        const auto line = 1 + std::count(text_.begin(), text_.begin() + pos, '\n');
        return base::fail("line " + std::to_string(line) + ": " + what);
    }

    static std::string hex(unsigned char b) {
        std::string text = "0x";
        boost::algorithm::hex_lower(&b, &b + 1, std::back_inserter(text));
        return text;
    }

    std::string text_;
    envMap values_;
    std::size_t used_ = 0;  // the entries of the statements so far, as entrySize counts them
};

base::fallible<std::string> readFile(const char* name) {
    auto errorText = [name](const char* call) {
        return std::string(call) + " " + name + ": " + base::errnoText(errno);
    };
    const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::fail(errorText("open"));
    std::string text;
    std::array<char, 64 * 1024> buffer;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            std::string message = errorText("read");  // before close() can change errno
            ::close(fd);
            return base::fail(std::move(message));
        }
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// The names the environment holds now; an entry without '=' is all name.
std::set<std::string, std::less<>> environmentNames() {
    std::set<std::string, std::less<>> names;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        names.emplace(text.substr(0, text.find('=')));
    }
    return names;
}

}  // namespace

base::fallible<envMap> parseEnvFile(std::string_view text) {
    return fileParser(text).run();
}

base::fallible<envFilePlan> planEnvFile() {
    base::fallible<std::string> text = readFile(kFileName);
    if (!text) return text.error();
    base::fallible<envMap> values = parseEnvFile(*text);
    if (!values) return base::fail(std::string(kFileName) + " " + values.error().message);

    envFilePlan plan;
    const auto present = environmentNames();
    for (auto& [key, value] : *values) {
        if (key.empty()) continue;
        if (present.contains(key)) {
            plan.present.push_back(key);
        } else if (value.find('\0') != std::string::npos) {
            // setenv would cut the value at its NUL.
            plan.withNul.push_back(key);
        } else {
            plan.toSet.emplace(key, std::move(value));
        }
    }
    return plan;
}

base::fallible<void> applyEnvFile() {
    base::fallible<envFilePlan> plan = planEnvFile();
    if (!plan) return plan.error();
    for (const auto& [key, value] : plan->toSet) (void)::setenv(key.c_str(), value.c_str(), 1);
    return {};
}

}  // namespace qstats::front
