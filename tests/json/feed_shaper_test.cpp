// Tests for the cutting of JSON bodies into parser pieces.
#include "json/feed_shaper.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qstats::json {
namespace {

std::vector<std::string> drain(feedShaper& shaper) {
    std::vector<std::string> pieces;
    for (std::string_view p = shaper.next(); !p.empty(); p = shaper.next()) pieces.emplace_back(p);
    return pieces;
}

TEST(feedShaper, cutsAfterLiteralLettersAndEscapeUsOutsideAndInsideStrings) {
    feedShaper shaper;
    shaper.push(R"([true,"nt\u0041\n",null])");
    const std::vector<std::string> want = {"[t", R"(rue,"nt\u)", R"(0041\n",n)", "ull]"};
    EXPECT_EQ(drain(shaper), want);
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
