// Tests for the cutting of JSON bodies into parser pieces.
#include "json/feed_shaper.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qstats::json {
namespace {

std::vector<std::string> drain(feedShaper& shaper) {
    std::vector<std::string> pieces;
    for (std::string_view p = shaper.next(); !p.empty(); p = shaper.next()) pieces.emplace_back(p);
    return pieces;
}

// Where the shaper promises a piece ends, found apart from it: right after the first letter
// of every literal and after the 'u' of every \u escape. For well-formed bodies without
// surrogate escapes (a pair is cut once, and a lone one rewritten: see below).
std::set<std::size_t> promisedCuts(std::string_view body) {
    std::set<std::size_t> cuts;
    bool inString = false;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (inString && c == '\\') {
            if (body[i + 1] == 'u') cuts.insert(i + 2);
            ++i;
        } else if (c == '"') {
            inString = !inString;
        } else if (!inString && (c == 't' || c == 'f' || c == 'n')) {
            cuts.insert(i + 1);
        }
    }
    return cuts;
}

// The body pushed in `chunks`, then finished: what the pieces add up to, and where each
// piece ends (as an offset into the body).
struct shaped {
    std::string bytes;
    std::set<std::size_t> ends;
};

shaped shape(const std::vector<std::string_view>& chunks) {
    feedShaper shaper;
    shaped out;
    auto take = [&] {
        for (const std::string& piece : drain(shaper)) {
            out.bytes += piece;
            out.ends.insert(out.bytes.size());
        }
    };
    for (std::string_view chunk : chunks) {
        shaper.push(chunk);
        take();
    }
    shaper.finish();
    take();
    return out;
}

// Pushed whole, the body is cut exactly there (and at its end); split anywhere, it is cut
// there at least. Either way no byte is added, dropped or moved.
TEST(feedShaper, cutsAfterEveryLiteralsFirstLetterAndEveryEscapesU) {
    const std::string_view bodies[] = {
        R"([true,"nt\u0041\n",null])",
        R"({"a":false,"b":"\\u0041","c":"f\u00e9\"n\u2028","d":[null,true,1e5]})",
        R"("just a string with t, f and n")",
    };
    for (std::string_view body : bodies) {
        SCOPED_TRACE(body);
        std::set<std::size_t> promised = promisedCuts(body);
        shaped whole = shape({body});
        EXPECT_EQ(whole.bytes, body);
        std::set<std::size_t> exact = promised;
        exact.insert(body.size());
        EXPECT_EQ(whole.ends, exact);
        for (std::size_t at = 0; at <= body.size(); ++at) {
            shaped split = shape({body.substr(0, at), body.substr(at)});
            EXPECT_EQ(split.bytes, body) << "split at " << at;
            EXPECT_TRUE(std::includes(split.ends.begin(), split.ends.end(), promised.begin(),
                                      promised.end()))
                << "split at " << at;
        }
    }
}

TEST(feedShaper, rewritesOnlyUnpairedSurrogates) {
    struct shapeCase {
        std::string body;
        std::string want;
    };
    const shapeCase cases[] = {
        {R"("\ud800\udc00")", R"("\ud800\udc00")"},
        {R"("\uDBFF\uDFFF")", R"("\uDBFF\uDFFF")"},
        {R"("\udc00")", R"("\ufffd")"},
        {R"("\ud800")", R"("\ufffd")"},
        {R"("\ud800\n")", R"("\ufffd\n")"},
        {R"("\ud800\ud800\udc00")", R"("\ufffd\ud800\udc00")"},
        {R"("\ud800\ue000")", R"("\ufffd\ue000")"},
        {R"("\ud7ff\ue000")", R"("\ud7ff\ue000")"},
        {R"(\ud800)", R"(\ud800)"},  // outside a string: left for the parser to reject
        {R"("\\ud800")", R"("\\ud800")"},
    };
    for (const shapeCase& c : cases) {
        // Chunked bytewise, the look-ahead has to hold bytes back across pushes.
        feedShaper shaper;
        std::string out;
        for (char ch : c.body) {
            shaper.push(std::string_view(&ch, 1));
            for (const std::string& piece : drain(shaper)) out += piece;
        }
        shaper.finish();
        for (const std::string& piece : drain(shaper)) out += piece;
        EXPECT_EQ(out, c.want) << c.body;
    }
}

TEST(feedShaper, holdsAnUndecidedEscapeUntilMoreArrivesOrTheBodyEnds) {
    feedShaper shaper;
    shaper.push(R"("ab\ud83d)");
    EXPECT_EQ(drain(shaper), std::vector<std::string>{R"("ab)"});
    shaper.push(R"(\ude00")");
    EXPECT_EQ(drain(shaper), (std::vector<std::string>{R"(\u)", R"(d83d\ude00")"}));

    feedShaper truncated;
    truncated.push(R"("\ud83d\u)");
    EXPECT_EQ(drain(truncated), std::vector<std::string>{R"(")"});
    truncated.finish();
    EXPECT_EQ(drain(truncated), (std::vector<std::string>{R"(\u)", R"(d83d\u)"}));
}

}  // namespace
}  // namespace qstats::json
