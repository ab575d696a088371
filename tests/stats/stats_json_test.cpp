// Tests for the snapshot's JSON form: the writer, and the reader fed whole, split and bytewise.
#include "stats/stats_json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace qstats::stats {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// What a read came to, as one comparable line.
std::string outcome(const base::fallible<PunishmentStats>& result) {
    return result ? "record " + statsJson(*result) : "error " + result.error().message;
}

std::string readPieces(const std::vector<std::string_view>& pieces) {
    statsReader reader;
    for (std::string_view piece : pieces) {
        if (reader.feed(piece) != statsReader::readProgress::needMore) break;
    }
    return outcome(reader.finish());
}

TEST(statsJson, writesSixKeysInOrder) {
    struct writeCase {
        PunishmentStats stats;
        std::string want;
    };
    const writeCase cases[] = {
        {{},
         R"({"success":false,"watchdog_lastMinute":0,"watchdog_rollingDaily":0,)"
         R"("watchdog_total":0,"staff_rollingDaily":0,"staff_total":0})"},
        {{true, 1, 2, 3, 4, -5},
         R"({"success":true,"watchdog_lastMinute":1,"watchdog_rollingDaily":2,)"
         R"("watchdog_total":3,"staff_rollingDaily":4,"staff_total":-5})"},
        {{true, kMin, kMax, -1, 10, 1000000007},
         R"({"success":true,"watchdog_lastMinute":-9223372036854775808,)"
         R"("watchdog_rollingDaily":9223372036854775807,"watchdog_total":-1,)"
         R"("staff_rollingDaily":10,"staff_total":1000000007})"},
    };
    for (const writeCase& c : cases) {
        EXPECT_EQ(statsJson(c.stats), c.want);
        std::string out = "prefix:";
        appendStatsJson(out, c.stats);
        EXPECT_EQ(out, "prefix:" + c.want);
        EXPECT_EQ(outcome(readStatsJson(c.want)), "record " + c.want) << "round trip";
    }
}

struct readCase {
    const char* name;
    std::string body;
    std::string want;  // "record {...}" or "error <message>"
};

std::string record(const PunishmentStats& stats) {
    return "record " + statsJson(stats);
}
std::string error(const std::string& message) {
    return "error " + message;
}

const std::string kZero = record({});
constexpr const char* kFullBody =
    R"({"success":true,"watchdog_lastMinute":1,"watchdog_rollingDaily":2,)"
    R"("watchdog_total":3,"staff_rollingDaily":4,"staff_total":5})";

std::string nestedArrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

std::string typeError(const std::string& kind, const std::string& key, const char* type) {
    return error("cannot read " + kind + " into PunishmentStats." + key + " of type " + type);
}

std::vector<readCase> readCases() {
    return {
        // The body ends before a value starts, or inside it.
        {"empty", "", error("EOF")},
        {"whiteSpaceOnly", " \t\r\n ", error("EOF")},
        {"endsAfterBrace", "{", error("unexpected EOF")},
        {"endsInKey", R"({"succ)", error("unexpected EOF")},
        {"endsAfterKey", R"({"success")", error("unexpected EOF")},
        {"endsAfterColon", R"({"success": )", error("unexpected EOF")},
        {"endsInLiteral", R"({"success":tr)", error("unexpected EOF")},
        {"endsAfterValue", R"({"success":true)", error("unexpected EOF")},
        {"endsAfterComma", R"({"success":true,)", error("unexpected EOF")},
        {"endsInNestedArray", R"({"x":[1,2)", error("unexpected EOF")},
        {"endsAfterMinus", "-", error("unexpected EOF")},
        {"endsAfterDot", R"({"x":1.)", error("unexpected EOF")},
        {"endsAfterExponentMark", "[1e", error("unexpected EOF")},
        {"endsInEscape", R"({"x":"\u12)", error("unexpected EOF")},
        {"endsAfterHighSurrogate", R"({"x":"\ud800)", error("unexpected EOF")},
        {"endsInsideLowSurrogate", R"({"x":"\ud800\udc)", error("unexpected EOF")},

        // Syntax errors name the byte and what was expected there.
        {"badStart", " x", error("invalid character 'x' looking for beginning of value")},
        {"plusSign", R"({"x":+1})", error("invalid character '+' looking for beginning of value")},
        {"bareDot", R"({"x":.5})", error("invalid character '.' looking for beginning of value")},
        {"singleQuotes", "{'a':1}",
         error(R"(invalid character '\'' looking for beginning of object key string)")},
        {"closeArrayInObject", "{]",
         error("invalid character ']' looking for beginning of object key string")},
        {"trailingCommaObject", R"({"a":1,})",
         error("invalid character '}' looking for beginning of object key string")},
        {"trailingCommaArray", R"({"a":[1,]})",
         error("invalid character ']' looking for beginning of value")},
        {"missingValue", R"({"a":})",
         error("invalid character '}' looking for beginning of value")},
        {"missingColon", R"({"success"})", error("invalid character '}' after object key")},
        {"spaceForColon", R"({"a" 1})", error("invalid character '1' after object key")},
        {"missingComma", R"({"success":true "a":1})",
         error("invalid character '\"' after object key:value pair")},
        {"arrayMissingComma", R"({"a":[1 2]})", error("invalid character '2' after array element")},
        {"arrayClosedByBrace", R"({"a":[1,2}})",
         error("invalid character '}' after array element")},
        {"leadingZero", R"({"a":01})", error("invalid character '1' after object key:value pair")},
        {"comment", R"({"a":1/**/})", error("invalid character '/' after object key:value pair")},
        {"badLiteralTrue", R"({"success":trxe})",
         error("invalid character 'x' in literal true (expecting 'u')")},
        {"badLiteralFalse", R"({"success":fase})",
         error("invalid character 's' in literal false (expecting 'l')")},
        {"shortLiteralNull", R"({"a":nul})",
         error("invalid character '}' in literal null (expecting 'l')")},
        {"capitalLiteral", R"({"a":True})",
         error("invalid character 'T' looking for beginning of value")},
        {"minusAlone", R"({"a":-x})", error("invalid character 'x' in numeric literal")},
        {"dotWithoutDigit", R"({"a":1.e5})",
         error("invalid character 'e' after decimal point in numeric literal")},
        {"exponentWithoutDigit", R"({"a":1e+})",
         error("invalid character '}' in exponent of numeric literal")},
        {"controlInString", "{\"a\":\"x\x01\"}",
         error(R"(invalid character '\x01' in string literal)")},
        {"newlineInKey", "{\"a\nb\":1}", error(R"(invalid character '\n' in string literal)")},
        {"badEscape", R"({"a":"\q"})", error("invalid character 'q' in string escape code")},
        {"badHexDigit", R"({"a":"\u12x4 long enough for the fast path"})",
         error(R"(invalid character 'x' in \u hexadecimal character escape)")},
        {"badHexDigitFirst", R"({"a":"\uz234 long enough for the fast path"})",
         error(R"(invalid character 'z' in \u hexadecimal character escape)")},
        {"badHexAfterHighSurrogate", R"({"a":"\ud800\u12x4"})",
         error(R"(invalid character 'x' in \u hexadecimal character escape)")},
        {"syntaxErrorAfterTypeError", R"({"success":"yes","watchdog_total":1,"x":?})",
         error("invalid character '?' looking for beginning of value")},
        {"syntaxErrorInSkippedValue", R"({"x":{"y":[1,{"z":tru]}]},"success":true})",
         error("invalid character ']' in literal true (expecting 'e')")},
        {"nonPrintableByte", "{\"a\":\xff}",
         error(R"(invalid character '\xff' looking for beginning of value)")},
        {"nestingTooDeep", nestedArrays(10001), error("nesting deeper than 10000 levels at '['")},
        {"exponentBeyondInt", R"({"x":1e99999999999})",
         error("exponent out of range in numeric literal")},

        // Top-level kinds: an object fills the record, null leaves it alone.
        {"emptyObject", "{}", kZero},
        {"null", " null ", kZero},
        {"array", "[]", error("cannot read array into value of type PunishmentStats")},
        {"string", R"("x")", error("cannot read string into value of type PunishmentStats")},
        {"number", "12", error("cannot read number into value of type PunishmentStats")},
        {"true", "true", error("cannot read bool into value of type PunishmentStats")},
        {"false", "false", error("cannot read bool into value of type PunishmentStats")},
        {"nesting10000", nestedArrays(10000),
         error("cannot read array into value of type PunishmentStats")},

        // Members.
        {"fullRecord", kFullBody, record({true, 1, 2, 3, 4, 5})},
        {"whiteSpaceEverywhere", " \n{ \"success\" : true ,\t\"staff_total\"\r\n:\n-7 }\n",
         record({true, 0, 0, 0, 0, -7})},
        {"missingKeysStayZero", R"({"watchdog_total":3})", record({false, 0, 0, 3, 0, 0})},
        {"unknownKeysSkipped",
         R"({"x":{"success":true,"staff_total":"no"},"y":[[{"watchdog_total":1}],1.5,"s",null],)"
         R"("z":1e999,"success":true})",
         record({true, 0, 0, 0, 0, 0})},
        {"nestedKeyIsNotAField", R"({"x":{"staff_total":9}})", kZero},
        {"keysAnyCase",
         R"({"SUCCESS":true,"Watchdog_LastMinute":1,"WATCHDOG_rollingdaily":2,)"
         R"("watchdog_TOTAL":3,"sTaFf_RoLlInGdAiLy":4,"Staff_Total":5})",
         record({true, 1, 2, 3, 4, 5})},
        {"longSRaw", "{\"\xC5\xBFuccess\":true,\"\xC5\xBFtaff_total\":6}",
         record({true, 0, 0, 0, 0, 6})},
        {"longSEscaped", R"({"\u017fucce\u017F\u017f":true})", record({true, 0, 0, 0, 0, 0})},
        {"escapedAscii", R"({"\u0073uccess":true,"staff\u005ftotal":2})",
         record({true, 0, 0, 0, 0, 2})},
        {"kelvinSignNoFieldHasK", R"({"\u212a":true,"succes\u212a":true})", kZero},
        {"dottedCapitalINoMatch",
         R"({"watchdog_lastM\u0130nute":1,"watchdog_rollingDa)"
         "\xC4\xB0ly\":2}",
         kZero},
        {"dotlessINoMatch", R"({"watchdog_lastM\u0131nute":1})", kZero},
        {"lastOccurrenceWins",
         R"({"success":true,"staff_total":1,"success":false,"staff_total":2})",
         record({false, 0, 0, 0, 0, 2})},
        {"foldedRepeatWins", R"({"staff_total":1,"STAFF_TOTAL":2})",
         record({false, 0, 0, 0, 0, 2})},
        {"nullLeavesField", R"({"success":true,"staff_total":4,"success":null,"staff_total":null})",
         record({true, 0, 0, 0, 0, 4})},
        {"nullOnly", R"({"success":null,"watchdog_total":null})", kZero},
        {"int64Limits",
         R"({"watchdog_lastMinute":-9223372036854775808,)"
         R"("watchdog_rollingDaily":9223372036854775807,"staff_total":-0})",
         record({false, kMin, kMax, 0, 0, 0})},

        // Type errors: the first one is reported, the rest of the value is still read.
        {"numberForBool", R"({"success":1})", typeError("number", "success", "bool")},
        {"stringForBool", R"({"success":"true"})", typeError("string", "success", "bool")},
        {"objectForBool", R"({"success":{"a":[1]}})", typeError("object", "success", "bool")},
        {"arrayForBool", R"({"success":[true]})", typeError("array", "success", "bool")},
        {"boolForCount", R"({"watchdog_total":true})",
         typeError("bool", "watchdog_total", "int64")},
        {"quotedNumber", R"({"watchdog_total":"12"})",
         typeError("string", "watchdog_total", "int64")},
        {"arrayForCount", R"({"staff_total":[1]})", typeError("array", "staff_total", "int64")},
        {"objectForCount", R"({"staff_total":{}})", typeError("object", "staff_total", "int64")},
        {"fraction", R"({"watchdog_total":12.0})",
         typeError("number 12.0", "watchdog_total", "int64")},
        {"exponent", R"({"watchdog_total":1e3})",
         typeError("number 1e3", "watchdog_total", "int64")},
        {"negativeZeroFraction", R"({"staff_total":-0.0})",
         typeError("number -0.0", "staff_total", "int64")},
        {"aboveInt64", R"({"staff_total":9223372036854775808})",
         typeError("number 9223372036854775808", "staff_total", "int64")},
        {"belowInt64", R"({"staff_total":-9223372036854775809})",
         typeError("number -9223372036854775809", "staff_total", "int64")},
        {"aboveUint64", R"({"staff_total":18446744073709551616})",
         typeError("number 18446744073709551616", "staff_total", "int64")},
        {"hugeExponent", R"({"staff_total":1E400})",
         typeError("number 1E400", "staff_total", "int64")},
        {"longNumberTextCut", R"({"staff_total":)" + std::string(300, '1') + ".5}",
         typeError("number " + std::string(256, '1') + "...", "staff_total", "int64")},
        {"firstTypeErrorWins",
         R"({"watchdog_rollingDaily":"x","success":1,"staff_total":[],"watchdog_total":7})",
         typeError("string", "watchdog_rollingDaily", "int64")},
        {"typeErrorAfterGoodFields", R"({"success":true,"staff_total":5,"watchdog_total":1.5})",
         typeError("number 1.5", "watchdog_total", "int64")},
        {"typeErrorThenTruncated", R"({"success":"x","staff_total":5)", error("unexpected EOF")},

        // What follows the value is never examined; strings may hold any bytes.
        {"garbageAfterObject", R"({"success":true} garbage {)", record({true, 0, 0, 0, 0, 0})},
        {"secondObjectIgnored", R"({"staff_total":1}{"staff_total":2})",
         record({false, 0, 0, 0, 0, 1})},
        {"garbageAfterNull", "null,", kZero},
        {"numberEndedByGarbage", "12x",
         error("cannot read number into value of type PunishmentStats")},
        {"invalidUtf8InValue", "{\"x\":\"\xff\xfe\xc3(\",\"success\":true}",
         record({true, 0, 0, 0, 0, 0})},
        {"invalidUtf8InKey", "{\"\xffsuccess\":true}", kZero},
        {"loneLowSurrogate", R"({"x":"\udc00","success":true})", record({true, 0, 0, 0, 0, 0})},
        {"loneHighSurrogateAtQuote", R"({"x":"\ud800","success":true})",
         record({true, 0, 0, 0, 0, 0})},
        {"loneHighSurrogateThenText", R"({"x":"\uD800x\n","success":true})",
         record({true, 0, 0, 0, 0, 0})},
        {"highSurrogateThenPlainEscape", R"({"x":"\ud800\u0041\n"})", kZero},
        {"highSurrogateThenPair", R"({"x":"\ud800\ud800\udc00","success":true})",
         record({true, 0, 0, 0, 0, 0})},
        {"pairedSurrogates", R"({"x":"\uD834\uDD1E","success":true})",
         record({true, 0, 0, 0, 0, 0})},
        {"surrogateInKeyNoMatch", R"({"\udc00success":true})", kZero},
    };
}

// Every case gives the same outcome whole, in two pieces split at each byte, and bytewise.
TEST(statsReader, readsTableWholeSplitAndBytewise) {
    for (const readCase& c : readCases()) {
        SCOPED_TRACE(c.name);
        const std::string_view body = c.body;
        ASSERT_EQ(outcome(readStatsJson(body)), c.want);
        // The deep-nesting bodies are 20 kB: every split of them is slow and adds nothing.
        const std::size_t step = body.size() > 1000 ? body.size() / 50 : 1;
        for (std::size_t at = 0; at <= body.size(); at += step) {
            ASSERT_EQ(readPieces({body.substr(0, at), body.substr(at)}), c.want)
                << "split at " << at;
        }
        std::vector<std::string_view> bytes;
        for (std::size_t i = 0; i < body.size(); ++i) bytes.push_back(body.substr(i, 1));
        ASSERT_EQ(readPieces(bytes), c.want) << "bytewise";
    }
}

// The upstream may keep the connection open after the body: the reader must know the value
// has ended without another byte.
TEST(statsReader, completesAtClosingBraceWithoutMoreBytes) {
    const std::string body = kFullBody;
    statsReader reader;
    EXPECT_EQ(reader.feed(body.substr(0, body.size() - 1)), statsReader::readProgress::needMore);
    EXPECT_EQ(reader.feed("}"), statsReader::readProgress::complete);
    EXPECT_EQ(reader.feed("more bytes"), statsReader::readProgress::complete);
    EXPECT_EQ(outcome(reader.finish()), record({true, 1, 2, 3, 4, 5}));

    statsReader nullReader;
    EXPECT_EQ(nullReader.feed("nul"), statsReader::readProgress::needMore);
    EXPECT_EQ(nullReader.feed("l"), statsReader::readProgress::complete);

    statsReader followed;
    EXPECT_EQ(followed.feed(R"({"success":true}{"success":)"), statsReader::readProgress::complete);
    EXPECT_EQ(outcome(followed.finish()), record({true, 0, 0, 0, 0, 0}));
}

TEST(statsReader, topLevelNumberCompletesOnlyAtEnd) {
    statsReader reader;
    EXPECT_EQ(reader.feed("12"), statsReader::readProgress::needMore);
    EXPECT_EQ(outcome(reader.finish()),
              error("cannot read number into value of type PunishmentStats"));
}

TEST(statsReader, reportsFailureAsSoonAsSyntaxBreaks) {
    statsReader reader;
    EXPECT_EQ(reader.feed(R"({"success":x)"), statsReader::readProgress::failed);
    EXPECT_EQ(reader.feed("}"), statsReader::readProgress::failed);
    EXPECT_EQ(outcome(reader.finish()),
              error("invalid character 'x' looking for beginning of value"));
}

}  // namespace
}  // namespace qstats::stats
