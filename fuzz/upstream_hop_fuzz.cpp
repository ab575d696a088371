// Fuzzes the reading of one upstream reply from header lines and body pieces in any order:
// the sink sees at most one head, never an interim one, no body byte before a head it took
// or after it said stop or after a 101, and a head only where the final header block's
// Content-Length fields give one value.
//
// Input: the first byte sets the sink (bit 0: it takes the body; bits 1-3: it stops after that
// many pieces, 7 never), the rest is lines split at '\n': a line that starts with '~' is a
// body piece (without the '~'), any other a header line (an empty one ends a block), fed with
// CR LF. Everything is fed even after the hop ended the transfer, where libcurl would stop.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "stats/upstream_hop.hpp"

namespace {

void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "violated: %s\n", what);
    std::abort();
}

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

// Whether a header block's Content-Length fields give one decimal value (or none): every
// comma-separated item of every such field, trimmed, is the same run of digits.
bool oneLength(const std::vector<std::string_view>& fields) {
    std::set<std::string_view> items;
    for (std::string_view field : fields) {
        const std::size_t colon = field.find(':');
        if (colon == std::string_view::npos ||
            !lowerEquals(field.substr(0, colon), "content-length"))
            continue;
        std::string_view rest = field.substr(colon + 1);
        for (;;) {
            const std::size_t comma = rest.find(',');
            const std::string_view item = trimmedBlanks(rest.substr(0, comma));
            if (item.empty() || item.find_first_not_of("0123456789") != std::string_view::npos)
                return false;
            items.insert(item);
            if (comma == std::string_view::npos) break;
            rest = rest.substr(comma + 1);
        }
    }
    return items.size() <= 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    checkingSink sink;
    sink.takesBody = (data[0] & 1) != 0;
    sink.stopAfter = (data[0] >> 1) & 7;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

    qstats::stats::upstreamHop hop(sink);
    // The header block whose end passed the head on, as this driver sees the lines.
    std::vector<std::string_view> block;
    std::optional<std::vector<std::string_view>> headBlock;
    for (std::size_t at = 0; at <= rest.size();) {
        const std::size_t end = std::min(rest.find('\n', at), rest.size());
        const std::string_view line = rest.substr(at, end - at);
        at = end + 1;
        if (line.starts_with('~')) {
            hop.takeBody(line.substr(1));
            continue;
        }
        const int headsBefore = sink.heads;
        const bool goesOn = hop.takeHeaderLine(std::string(line) + "\r\n");
        if (sink.heads != headsBefore) headBlock = block;
        if (line.empty()) {
            block.clear();
        } else {
            block.push_back(line);
        }
        if (hop.refusal()) require(!goesOn, "a refused reply ends the transfer");
    }
    if (hop.refusal()) require(sink.heads == 0, "a refused reply shows the sink nothing");
    if (headBlock) require(oneLength(*headBlock), "a head only with one Content-Length");
    if (sink.headStatus == 101) require(hop.stopped(), "a 101 ends the exchange");
    if (!sink.wantsBody) require(sink.bodyBytes == 0, "no body for a sink that did not take it");
    return 0;
}
