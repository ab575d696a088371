// Fuzzes the reading of one upstream reply from header lines and body pieces in any order:
// the sink sees at most one head, never an interim one, no body byte before a head it took
// or after it said stop or after a 101, and a head only where the final header block has an
// HTTP/1.0 or HTTP/1.1 status line that libcurl too reads as final, Content-Length fields
// that give one value, and a Transfer-Encoding that says chunked once or nothing, never
// beside a Content-Length. A
// chunked body is checked against an independent reader of the whole body: the sink's bytes
// are the start of its data, the hop refuses the body exactly where that reader finds it
// malformed, and says it overran exactly where bytes follow the body's end.
//
// Input: the first byte sets the sink (bit 0: it takes the body; bits 1-3: it stops after that
// many pieces, 7 never), the rest is lines split at '\n': a line that starts with '~' is a
// body piece (without the '~', and with each DEL byte standing for a line feed, which chunked
// framing needs), any other a header line (an empty one ends a block), fed with CR LF.
// Everything is fed even after the hop ended the transfer, where libcurl would stop.
#include <cctype>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "require.hpp"
#include "stats/upstream_hop.hpp"

namespace {

using qstats::fuzzing::require;

constexpr char kLineFeedInBody = '\x7f';

// Checks every call against the contract as it comes.
struct checkingSink final : qstats::stats::responseSink {
    bool onHead(int status, std::string_view) override {
        require(heads == 0, "one head at most");
        require(status / 100 != 1 || status == 101, "no interim head");
        ++heads;
        headStatus = status;
        wantsBody = takesBody;
        return wantsBody;
    }
    bool onBody(std::string_view chunk) override {
        require(heads == 1 && wantsBody, "no body before a head that took it");
        require(!saidStop, "no body after stop");
        require(headStatus != 101, "no body after a 101");
        bodyBytes += chunk.size();
        body += chunk;
        ++pieces;
        saidStop = pieces >= stopAfter;
        return !saidStop;
    }

    bool takesBody = true;
    unsigned stopAfter = 7;
    int heads = 0;
    int headStatus = 0;
    bool wantsBody = false;
    unsigned pieces = 0;
    std::size_t bodyBytes = 0;
    std::string body;
    bool saidStop = false;
};

std::string_view trimmedBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool lowerEquals(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// The items of every field `name` (lower case) of a block, each trimmed of blanks, empty
// ones included: "a, b" and a second field "c" give a, b and c.
std::vector<std::string_view> listItems(const std::vector<std::string_view>& fields,
                                        std::string_view name) {
    std::vector<std::string_view> items;
    for (std::string_view field : fields) {
        const std::size_t colon = field.find(':');
        if (colon == std::string_view::npos || !lowerEquals(field.substr(0, colon), name)) continue;
        std::string_view rest = field.substr(colon + 1);
        for (;;) {
            const std::size_t comma = rest.find(',');
            items.push_back(trimmedBlanks(rest.substr(0, comma)));
            if (comma == std::string_view::npos) break;
            rest = rest.substr(comma + 1);
        }
    }
    return items;
}

// Whether a header block's Content-Length fields give one decimal value (or none): every
// comma-separated item of every such field, trimmed, is the same run of digits.
bool oneLength(const std::vector<std::string_view>& fields) {
    std::set<std::string_view> values;
    for (std::string_view item : listItems(fields, "content-length")) {
        if (item.empty() || item.find_first_not_of("0123456789") != std::string_view::npos)
            return false;
        values.insert(item);
    }
    return values.size() <= 1;
}

// The transfer codings of a block, in order: its Transfer-Encoding items but the empty ones.
std::vector<std::string_view> codings(const std::vector<std::string_view>& fields) {
    std::vector<std::string_view> items = listItems(fields, "transfer-encoding");
    std::erase(items, std::string_view());
    return items;
}

// Whether a block's codings are chunked once, or none.
bool codingsFit(const std::vector<std::string_view>& fields) {
    const std::vector<std::string_view> items = codings(fields);
    return items.empty() || (items.size() == 1 && lowerEquals(items[0], "chunked"));
}

// A chunked body read whole, written apart from the hop's reader: the grammar of RFC 9112
// 7.1 as that reader takes it, by recursive descent over what has arrived.
struct chunkedReading {
    enum { incomplete, ended, malformed } state = incomplete;
    std::string data;
    std::size_t end = 0;  // where the body ended
};

class referenceReader {
public:
    explicit referenceReader(std::string_view body) : in_(body) {}

    chunkedReading read() {
        chunkedReading out;
        for (;;) {
            std::uint64_t size = 0;
            if (!sizeLine(size)) return finish(out);
            if (size == 0) break;
            if (in_.size() - at_ < size) {
                out.data += in_.substr(at_);  // the hop passes data on as it comes
                return finish(out);
            }
            out.data += in_.substr(at_, size);
            at_ += size;
            if (!expect('\r') || !expect('\n')) return finish(out);
        }
        // Trailer lines, then the empty line.
        while (!peekIs('\r')) {
            while (more() && in_[at_] != '\r' && in_[at_] != '\n' && in_[at_] != '\0') ++at_;
            if (!more()) return finish(out);
            if (in_[at_] != '\r') return fail(out);
            ++at_;
            if (!expect('\n')) return finish(out);
        }
        if (!more()) return finish(out);
        ++at_;
        if (!expect('\n')) return finish(out);
        out.state = chunkedReading::ended;
        out.end = at_;
        return out;
    }

private:
    bool more() const { return at_ < in_.size(); }
    bool peekIs(char c) const { return more() && in_[at_] == c; }
    // Takes `c` next; false at the end of what arrived, or on another byte (malformed_ set).
    bool expect(char c) {
        if (!more()) return false;
        if (in_[at_] != c) {
            malformed_ = true;
            return false;
        }
        ++at_;
        return true;
    }
    static bool tokenByte(char c) {
        return std::isalnum(static_cast<unsigned char>(c)) ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    }
    void blanks() {
        while (peekIs(' ') || peekIs('\t')) ++at_;
    }
    bool token() {
        const std::size_t start = at_;
        while (more() && tokenByte(in_[at_])) ++at_;
        if (at_ == start && more()) malformed_ = true;
        return at_ > start && more();
    }
    bool quoted() {
        ++at_;  // the opening quote
        while (more()) {
            const auto c = static_cast<unsigned char>(in_[at_++]);
            if (c == '"') return true;
            if (c == '\\') {
                if (!more()) return false;
                const auto e = static_cast<unsigned char>(in_[at_++]);
                if (e == '\t' || (e >= 0x20 && e != 0x7f)) continue;
                malformed_ = true;
                return false;
            }
            if (c == '\t' || (c >= 0x20 && c != 0x7f)) continue;
            malformed_ = true;
            return false;
        }
        return false;
    }
    // The size line through its CR LF.
    bool sizeLine(std::uint64_t& size) {
        std::size_t digits = 0;
        for (; more(); ++at_, ++digits) {
            const char c = in_[at_];
            const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                          : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                          : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                      : -1;
            if (v < 0) break;
            if (digits == 16 || size > (static_cast<std::uint64_t>(INT64_MAX) - v) / 16) {
                malformed_ = true;
                return false;
            }
            size = size * 16 + v;
        }
        if (!more()) return false;
        if (digits == 0) {
            malformed_ = true;
            return false;
        }
        for (;;) {
            blanks();
            if (!more()) return false;
            if (in_[at_] != ';') break;
            ++at_;
            blanks();
            if (!token()) return false;
            blanks();
            if (!more()) return false;
            if (in_[at_] != '=') continue;
            ++at_;
            blanks();
            if (!more()) return false;
            if (in_[at_] == '"' ? !quoted() : !token()) return false;
        }
        return expect('\r') && expect('\n');
    }
    chunkedReading finish(chunkedReading& out) {
        if (malformed_) out.state = chunkedReading::malformed;
        return out;
    }
    chunkedReading fail(chunkedReading& out) {
        malformed_ = true;
        return finish(out);
    }

    std::string_view in_;
    std::size_t at_ = 0;
    bool malformed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    checkingSink sink;
    sink.takesBody = (data[0] & 1) != 0;
    sink.stopAfter = (data[0] >> 1) & 7;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

    qstats::stats::upstreamHop hop(sink);
    // The header block whose end passed the head on, and the one that ended the head (a
    // redirect's too), as this driver sees the lines.
    std::vector<std::string_view> block;
    std::optional<std::vector<std::string_view>> headBlock;
    std::optional<std::vector<std::string_view>> doneBlock;
    std::string chunkedBytes;  // what came after a head that said chunked, up to a refusal
    bool refusedInBody = false;
    for (std::size_t at = 0; at <= rest.size();) {
        const std::size_t end = std::min(rest.find('\n', at), rest.size());
        const std::string_view line = rest.substr(at, end - at);
        at = end + 1;
        if (line.starts_with('~')) {
            std::string piece(line.substr(1));
            std::replace(piece.begin(), piece.end(), kLineFeedInBody, '\n');
            const bool refusedBefore = hop.refusal().has_value();
            const bool taken = hop.takeBody(piece);
            require(taken == !hop.refusal(), "a body refused when the reply is");
            if (doneBlock && !refusedBefore && !codings(*doneBlock).empty()) chunkedBytes += piece;
            if (!refusedBefore && hop.refusal()) refusedInBody = true;
            continue;
        }
        const int headsBefore = sink.heads;
        const bool doneBefore = hop.headDone();
        const bool goesOn = hop.takeHeaderLine(std::string(line) + "\r\n");
        if (sink.heads != headsBefore) headBlock = block;
        if (!doneBefore && hop.headDone()) doneBlock = block;
        if (line.empty()) {
            block.clear();
        } else {
            block.push_back(line);
        }
        if (hop.refusal()) require(!goesOn, "a refused reply ends the transfer");
    }
    if (hop.refusal() && !refusedInBody)
        require(sink.heads == 0, "a reply refused for its head shows the sink nothing");
    if (headBlock) {
        require(oneLength(*headBlock), "a head only with one Content-Length");
        require(codingsFit(*headBlock), "a head only with chunked once or no coding");
        require(codings(*headBlock).empty() || listItems(*headBlock, "content-length").empty(),
                "a head only with a coding or a Content-Length, not both");
        require(!headBlock->empty() && (headBlock->front().starts_with("HTTP/1.1 ") ||
                                        headBlock->front().starts_with("HTTP/1.0 ")),
                "a head only after an HTTP/1.x status line");
        // libcurl reads the first three digits as the code: after "100x" it reads another
        // head, so this one must not be final here.
        const std::string_view code = headBlock->front().substr(9);
        require(!code.starts_with('1') || code == "101" || code.starts_with("101 "),
                "a head only where libcurl reads a final one");
    }
    if (doneBlock && !codings(*doneBlock).empty()) {
        const chunkedReading reading = referenceReader(chunkedBytes).read();
        require(refusedInBody == (reading.state == chunkedReading::malformed),
                "a chunked body refused exactly where it is malformed");
        require(reading.data.starts_with(sink.body), "the sink gets the chunks' data");
        if (sink.wantsBody && !hop.stopped() && !refusedInBody)
            require(sink.body == reading.data, "all of the chunks' data");
        require(hop.overran() ==
                    (reading.state == chunkedReading::ended && chunkedBytes.size() > reading.end),
                "overran exactly when bytes follow the body's end");
    }
    if (sink.headStatus == 101) require(hop.stopped(), "a 101 ends the exchange");
    if (!sink.wantsBody) require(sink.bodyBytes == 0, "no body for a sink that did not take it");
    return 0;
}
