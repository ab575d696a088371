// Tests of the quoted form: every escaping rule, the UTF-8 decoder and the printable table.
#include "base/quote.hpp"
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

using namespace std::string_view_literals;

namespace qstats::base {
namespace {

// One input and its quoted form. Both are views made with the sv suffix, so they carry their
// length and the NUL case keeps all three of its bytes instead of ending at the first.
struct quoteCase {
    const char* name;
    std::string_view input;
    std::string_view expected;  // without the surrounding double quotes
};

// Adjacent literals ("\xe2\x82" "x") stop a hex escape from swallowing the next letter;
// clang-format would put each of them on a line of its own.
// clang-format off
constexpr quoteCase kQuoteCases[] = {
    {"empty", ""sv, ""sv},
    {"plain ascii", "GET /stats 200 ok"sv, "GET /stats 200 ok"sv},
    {"double quote and backslash", "say \"hi\" \\ bye"sv, R"(say \"hi\" \\ bye)"sv},
    {"apostrophe", "it's"sv, "it's"sv},
    {"latin-1 letter", "caf\xc3\xa9"sv, "caf\xc3\xa9"sv},
    {"first and last latin-1 printable", "\xc2\xa1\xc3\xbf"sv, "\xc2\xa1\xc3\xbf"sv},
    {"no-break space", "a\xc2\xa0" "b"sv, R"(a\u00a0b)"sv},
    {"soft hyphen", "\xc2\xad"sv, R"(\u00ad)"sv},
    {"C1 controls", "\xc2\x80\xc2\x85\xc2\x9f"sv, R"(\u0080\u0085\u009f)"sv},
    {"lone 0xff byte", "a\xff" "b"sv, R"(a\xffb)"sv},
    {"named control escapes", "\a\b\t\n\v\f\r"sv, R"(\a\b\t\n\v\f\r)"sv},
    {"tab and line feed in text", "one\ttwo\nthree"sv, R"(one\ttwo\nthree)"sv},
    {"NUL", "a\0b"sv, R"(a\x00b)"sv},
    {"other C0 controls", "\x01\x06\x0e\x1b\x1f"sv, R"(\x01\x06\x0e\x1b\x1f)"sv},
    {"DEL", "\x7f"sv, R"(\x7f)"sv},
    {"zero width space (format)", "\xe2\x80\x8b"sv, R"(\u200b)"sv},
    {"byte order mark (format)", "\xef\xbb\xbf"sv, R"(\ufeff)"sv},
    {"line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9"sv, R"(\u2028\u2029)"sv},
    {"ideographic space", "\xe3\x80\x80"sv, R"(\u3000)"sv},
    {"private use", "\xee\x80\x80"sv, R"(\ue000)"sv},
    {"unassigned BMP code point", "\xcd\xb8"sv, R"(\u0378)"sv},
    {"unassigned just below the surrogates", "\xed\x9f\xbf"sv, R"(\ud7ff)"sv},
    {"BMP noncharacter", "\xef\xbf\xbf"sv, R"(\uffff)"sv},
    {"replacement character", "\xef\xbf\xbd"sv, "\xef\xbf\xbd"sv},
    {"combining marks", "e\xcc\x81" "a\xcc\x88"sv, "e\xcc\x81" "a\xcc\x88"sv},
    {"Greek and Cyrillic", "\xce\xb1\xd0\x96"sv, "\xce\xb1\xd0\x96"sv},
    {"CJK ideograph inside a First/Last range", "\xe4\xb8\xad"sv, "\xe4\xb8\xad"sv},
    {"CJK extension B ideograph", "\xf0\xa0\x80\x80"sv, "\xf0\xa0\x80\x80"sv},
    {"Hangul syllable", "\xed\x95\x9c"sv, "\xed\x95\x9c"sv},
    {"first supplementary code point (letter)", "\xf0\x90\x80\x80"sv, "\xf0\x90\x80\x80"sv},
    {"emoji (So)", "\xf0\x9f\x98\x80"sv, "\xf0\x9f\x98\x80"sv},
    {"format character above U+FFFF", "\xf3\xa0\x80\x81"sv, R"(\U000e0001)"sv},
    {"unassigned above U+FFFF", "\xf0\x9f\xbf\xbf"sv, R"(\U0001ffff)"sv},
    {"last code point", "\xf4\x8f\xbf\xbf"sv, R"(\U0010ffff)"sv},
    {"stray continuation bytes", "\x80" "a\xbf"sv, R"(\x80a\xbf)"sv},
    {"overlong two-byte slash", "\xc0\xaf"sv, R"(\xc0\xaf)"sv},
    {"overlong two-byte with C1 lead", "\xc1\xbf"sv, R"(\xc1\xbf)"sv},
    {"overlong three-byte", "\xe0\x80\xaf"sv, R"(\xe0\x80\xaf)"sv},
    {"overlong four-byte", "\xf0\x80\x80\xaf"sv, R"(\xf0\x80\x80\xaf)"sv},
    {"encoded high surrogate", "\xed\xa0\x80"sv, R"(\xed\xa0\x80)"sv},
    {"encoded low surrogate", "\xed\xbf\xbf"sv, R"(\xed\xbf\xbf)"sv},
    {"above U+10FFFF", "\xf4\x90\x80\x80"sv, R"(\xf4\x90\x80\x80)"sv},
    {"lead bytes F5 and above", "\xf5\x80\x80\x80\xfe"sv, R"(\xf5\x80\x80\x80\xfe)"sv},
    {"truncated three-byte before a letter", "\xe2\x82" "x"sv, R"(\xe2\x82x)"sv},
    {"truncated three-byte at the end", "ab\xe2\x82"sv, R"(ab\xe2\x82)"sv},
    {"truncated four-byte at the end", "\xf0\x9f\x98"sv, R"(\xf0\x9f\x98)"sv},
    {"truncated two-byte at the end", "\xc3"sv, R"(\xc3)"sv},
    {"lead byte followed by a valid sequence", "\xc3\xc3\xa9"sv, "\\xc3\xc3\xa9"sv},
    {"truncated sequence cut by a quote", "\xe2\x82\""sv, R"(\xe2\x82\")"sv},
    {"mixed", "err: \"caf\xc3\xa9\"\n\xff\xe2\x80\x8b!"sv,
     "err: \\\"caf\xc3\xa9\\\"\\n\\xff\\u200b!"sv},
};
// clang-format on

TEST(quoted, escapesEachCaseByItsRule) {
    for (const quoteCase& c : kQuoteCases) {
        // The expected texts leave out the surrounding quotes, so they are put on here; this way
        // the empty input is also checked to give a pair of quotes.
        EXPECT_EQ(quoted(c.input), "\"" + std::string(c.expected) + "\"") << c.name;
    }
}

// Only the appended text is escaped. The quotes already in `body` stay as they are, which lets a
// caller build JSON around the value piece by piece.
TEST(quoted, appendKeepsWhatIsAlreadyThere) {
    std::string body = "{\"error\":";
    // Adds the opening and closing quotes itself, so the text before it ends right after the
    // colon.
    appendQuoted(body, "upstream \"down\"");
    body += "}\n";
    EXPECT_EQ(body, "{\"error\":\"upstream \\\"down\\\"\"}\n");
}

// The UTF-8 bytes of one code point, made by the project's own encoder. The sweep below thus
// checks encoder and decoder against each other, while the byte strings in kQuoteCases are written
// out by hand and depend on neither.
std::string encodeUtf8(char32_t c) {
    std::string s;
    appendUtf8(s, c);
    return s;
}

// Every non-ASCII scalar value decodes as one character: copied when printable, otherwise
// escaped with its own value. Catches off-by-one bounds in the decoder's byte ranges.
TEST(quoted, everyScalarValueDecodesToItself) {
    // Stops after ten failures: one wrong bound in the decoder could otherwise report many
    // thousands of code points.
    int failures = 0;
    // Starts above ASCII, whose control characters are escaped in other forms, such as \n and
    // \x1b. The upper bound is inclusive, since U+10FFFF is itself a valid code point.
    for (char32_t c = 0x80; c <= 0x10ffff && failures < 10; ++c) {
        // Surrogates are not scalar values and have no valid UTF-8 form; kQuoteCases expects their
        // would-be bytes to be escaped one by one.
        if (c >= 0xd800 && c <= 0xdfff) continue;
        const std::string bytes = encodeUtf8(c);
        std::string expected;
        // isPrintable() decides which form is expected, so a wrong entry in the table goes
        // unnoticed here. The boundary cases and the comparison with the generator's output cover
        // the table.
        if (isPrintable(c)) {
            expected = bytes;
        } else {
            // The longest escape is \U and eight digits, ten characters and the terminating NUL.
            char buf[16];
            std::snprintf(buf, sizeof buf, c < 0x10000 ? "\\u%04x" : "\\U%08x",
                          static_cast<unsigned>(c));
            expected = buf;
        }
        const std::string got = quoted(bytes);
        if (got != "\"" + expected + "\"") {
            ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c) << " gave " << got;
            ++failures;
        }
    }
}

// A code point and the answer expected for it. char32_t also holds values past the end of Unicode,
// and the table uses that: 0x110000 and 0xffffffff must come out as not printable.
struct printableCase {
    char32_t c;
    bool printable;
};

// Boundaries of the Latin-1 fast path, of general categories and of First/Last ranges.
constexpr printableCase kPrintableCases[] = {
    {0x00, false},       {0x1f, false},    {0x20, true},      {0x7e, true},      {0x7f, false},
    {0x9f, false},       {0xa0, false},    {0xa1, true},      {0xac, true},      {0xad, false},
    {0xae, true},        {0xff, true},     {0x100, true},     {0x377, true},     {0x378, false},
    {0x37a, true},       {0x300, true},    {0x660, true},     {0x2000, false},   {0x200b, false},
    {0x2010, true},      {0x2028, false},  {0x2029, false},   {0x20ac, true},    {0x3000, false},
    {0x3001, true},      {0x3400, true},   {0x4dbf, true},    {0x4dc0, true},    {0x9fff, true},
    {0xac00, true},      {0xd7a3, true},   {0xd7a4, false},   {0xd800, false},   {0xdfff, false},
    {0xe000, false},     {0xf8ff, false},  {0xf900, true},    {0xfeff, false},   {0xfffd, true},
    {0xfffe, false},     {0x10000, true},  {0x17000, true},   {0x187f7, true},   {0x187f8, false},
    {0x1f600, true},     {0x1f6dc, true},  {0x20000, true},   {0x2a6df, true},   {0x2a6e0, false},
    {0x323af, true},     {0x323b0, false}, {0xe0001, false},  {0xe0100, true},   {0xe01ef, true},
    {0xe01f0, false},    {0xf0000, false}, {0x10fffd, false}, {0x10ffff, false}, {0x110000, false},
    {0xffffffff, false},
};

// Most boundaries are tested from both sides, as with 0x377 and 0x378 or 0x2a6df and 0x2a6e0, so a
// range that is one too long or too short fails.
TEST(isPrintable, followsCategoriesAtTheirBoundaries) {
    for (const printableCase& p : kPrintableCases) {
        // The cast is needed for the message, as C++20 streams do not print a char32_t.
        EXPECT_EQ(isPrintable(p.c), p.printable) << "U+" << std::hex << static_cast<unsigned>(p.c);
    }
}

// The whole file, byte for byte. A file that cannot be opened gives an empty string and no error,
// so the caller checks first that it exists.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The committed table must be exactly what the generator makes of the installed Unicode
// data. Runs only where the source tree, the data and python3 are all present.
TEST(unicodePrintableTable, matchesGeneratorOutput) {
    const std::filesystem::path data = "/usr/share/unicode/UnicodeData.txt";
    // This file lies two directories below the root of the source tree: the first step up drops
    // the file name, the other two drop base and tests.
    const std::filesystem::path root =
        std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
    const std::filesystem::path generator = root / "tools" / "gen_printable.py";
    const std::filesystem::path table = root / "src" / "base" / "unicode_printable.inc";
    if (!std::filesystem::exists(data)) GTEST_SKIP() << data << " is missing";
    if (!std::filesystem::exists(generator) || !std::filesystem::exists(table)) {
        GTEST_SKIP() << "source tree not found at " << root;
    }
    // The shell looks python3 up on the PATH and returns nonzero when it finds none; its output is
    // thrown away.
    if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";

    // The single quotes keep a path with blanks in it as one argument.
    const std::string command = "python3 '" + generator.string() + "' '" + data.string() + "'";
    // Only standard output comes through the pipe. The generator's error messages go to the test's
    // own standard error and cannot get into the comparison.
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string generated;
    char buf[4096];
    // Reads up to the end of the output before the pipe is closed; closing it earlier would cut
    // the generator off while it writes. The last block is usually short, so the count is what
    // gets appended.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) generated.append(buf, n);
    const int status = ::pclose(pipe);
    // The exit code means something only when the process ended by itself and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    // Exit code 2 is the generator's sign for data of another Unicode version, which says nothing
    // about the table. Any other nonzero code is a failure.
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << data << " is not Unicode 15.0";
    ASSERT_EQ(WEXITSTATUS(status), 0) << command;
    EXPECT_EQ(generated, readFile(table)) << "regenerate with: " << command;
}

}  // namespace
}  // namespace qstats::base
