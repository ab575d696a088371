// Fuzzes the streaming statistics reader: chunking never changes what it reads, and it agrees
// with Boost.JSON's DOM parser on which bodies are well-formed; "success" needs its key.
#include <boost/json/parser.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/key_fold.hpp"
#include "require.hpp"
#include "stats/stats_json.hpp"

namespace {

namespace json = boost::json;

std::string outcomeOf(const std::vector<std::string_view>& pieces) {
    qstats::stats::statsReader reader;
    for (std::string_view piece : pieces) {
        if (reader.feed(piece) != qstats::stats::statsReader::readProgress::needMore) break;
    }
    auto result = reader.finish();
    return result ? "record " + qstats::stats::statsJson(*result)
                  : "error " + result.error().message;
}

using qstats::fuzzing::require;

// The DOM parser rejects unpaired surrogate escapes, which the reader accepts; where the body
// has any escaped surrogate the two may disagree on well-formedness.
bool mayHoldSurrogateEscape(std::string_view body) {
    for (std::size_t at = body.find("\\u"); at != std::string_view::npos;
         at = body.find("\\u", at + 1)) {
        if (at + 2 < body.size() && (body[at + 2] | 0x20) == 'd') return true;
    }
    return false;
}

// Whether the object has a member whose key reads as "success" and whose value is the literal
// true. (The DOM keeps one member per exact key, so it cannot say which of several came last;
// but a record that succeeds must have had one such member.)
bool hasTrueSuccessKey(const json::value& value) {
    if (!value.is_object()) return false;
    for (const auto& member : value.get_object()) {
        if (qstats::json::equalFoldKey({member.key().data(), member.key().size()}, "success") &&
            member.value().is_bool() && member.value().get_bool())
            return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const std::string whole = outcomeOf({body});

    // Chunk lengths of 1 to 8 bytes, taken from the data itself.
    std::vector<std::string_view> pieces;
    for (std::size_t at = 0, k = 0; at < size; ++k) {
        const std::size_t len = 1 + data[k % size] % 8;
        pieces.push_back(body.substr(at, len));
        at += len;
    }
    require(outcomeOf(pieces) == whole, "same outcome when chunked", whole);
    std::vector<std::string_view> bytes;
    for (std::size_t at = 0; at < size; ++at) bytes.push_back(body.substr(at, 1));
    require(outcomeOf(bytes) == whole, "same outcome a byte at a time", whole);
    if (size > 0) {
        const std::size_t at = data[0] % (size + 1);
        require(outcomeOf({body.substr(0, at), body.substr(at)}) == whole,
                "same outcome when split in two", whole);
    }

    json::parse_options options;
    options.max_depth = 10000;
    options.allow_invalid_utf8 = true;
    json::parser dom(json::storage_ptr(), options);
    json::error_code ec;
    dom.write_some(body.data(), body.size(), ec);
    const bool isRecord = whole.starts_with("record ");
    const bool isTypeError = whole.starts_with("error cannot read ");
    if (!ec) {
        require(isRecord || isTypeError, "well-formed body read without syntax error", whole);
        if (whole.starts_with(R"(record {"success":true)")) {
            require(hasTrueSuccessKey(dom.release()),
                    "success only from a success-like key set to true", whole);
        }
    } else if (!mayHoldSurrogateEscape(body)) {
        require(!isRecord && !isTypeError, "malformed body fails with a syntax error", whole);
    }
    return 0;
}
