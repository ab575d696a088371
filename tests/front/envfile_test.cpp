// Tests of the environment file: the parser's rules case by case, and how it is applied.
#include "front/envfile.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/quote.hpp"
#include "support/temp_dir.hpp"

// Feeds literal texts to parseEnvFile and compares the whole resulting map, or checks that it
// fails. The size limits are tested from both sides, by totals worked out in advance and by
// handing an entry to a real child process. The applyEnvFile fixture then writes a .env file into
// a temporary working directory, applies or plans it, and looks at the real environment. Those
// tests share the process's environment and working directory, so the fixture clears its prefixed
// variables before and after each one and puts the directory back; they cannot run on parallel
// threads of one process.
extern char** environ;

namespace qstats::front {
namespace {

using namespace std::string_literals;
using envMap = std::map<std::string, std::string>;

// Differs from an empty map: the empty text is accepted and yields envMap{}, while kRejected means
// that the whole text is refused, including the valid statements before the bad one.
const std::optional<envMap> kRejected = std::nullopt;
// U+FFFD in UTF-8, three bytes. In unquoted values one stands for each invalid byte in the cases
// below, so E2 80 gives two of them.
const std::string kFffd = "\xEF\xBF\xBD";

// Statements take effect in order, and a reference sees only what stands above it: in A=1, B=$A,
// A=2 the result has B as 1 and A as 2, and P=$P:x extends the earlier P. An unknown name expands
// to nothing. In double quotes only \n and \r become control characters; another escaped character
// loses its backslash, so a\tb gives atb.
TEST(parseEnvFile, table) {
    struct testCase {
        // A std::string rather than a C string, so that a case can contain a NUL. Such literals
        // need the s suffix; without it the text would end at the NUL.
        std::string text;
        std::optional<envMap> want;
    };
    // An unquoted comment starts at the last # with white space before it: "a #b #c" gives "a #b".
    // Blanks after the separator are skipped first, so in "KEY= # note" the # has none before it
    // and stays. A quote after a backslash does not close a value even if that backslash is itself
    // escaped, which is why "C:\\" counts as never closed. The byte order mark case splits its
    // literal because \xBF directly followed by A would be read as one longer hex escape.
    const testCase cases[] = {
        // Statements, blank lines and comment lines.
        {"", envMap{}},
        {"\n \t\n# only a comment\n   # indented comment\n\n", envMap{}},
        {"A=1\nB=2\n", envMap{{"A", "1"}, {"B", "2"}}},
        {"A=1\nA=2", envMap{{"A", "2"}}},
        {"\xE3\x80\x80\xC2\xA0 A=1", envMap{{"A", "1"}}},  // U+3000, U+00A0 skipped
        {"KEY=", envMap{{"KEY", ""}}},
        {"KEY=\nB=2", envMap{{"KEY", ""}, {"B", "2"}}},

        // Separators and the key's own blanks.
        {"KEY: value", envMap{{"KEY", "value"}}},
        {"KEY = value", envMap{{"KEY", "value"}}},
        {"KEY:=x", envMap{{"KEY", "=x"}}},
        {"URL=http://h:1/a=b", envMap{{"URL", "http://h:1/a=b"}}},
        {"MY KEY=1", envMap{{"MY KEY", "1"}}},
        {"KEY \t\v\f=1", envMap{{"KEY", "1"}}},
        {"KEY\xC2\xA0\xC2\x85=1", envMap{{"KEY", "1"}}},  // U+00A0 and U+0085 trimmed
        {"KEY\xA0=1", envMap{{"KEY\xA0", "1"}}},          // a lone A0 is U+FFFD, not white space
        {"\x85K=1", envMap{{"\x85K", "1"}}},              // not skipped before the statement either
        {"=1", envMap{{"", "1"}}},

        // Key bytes, each judged as a Latin-1 character.
        {"\xE9=1", envMap{{"\xE9", "1"}}},
        {"\xC3\xBA=1", envMap{{"\xC3\xBA", "1"}}},  // UTF-8 "u acute": both bytes pass
        {"a_.9\xAA\xB5\xBA\xB2\xB3\xB9\xBC\xBE\xC0\xD6\xD8\xF6\xF8\xFF=1",
         envMap{{"a_.9\xAA\xB5\xBA\xB2\xB3\xB9\xBC\xBE\xC0\xD6\xD8\xF6\xF8\xFF", "1"}}},
        {"\xD7=1", kRejected},
        {"\xF7=1", kRejected},
        {"caf\xC3\xA9=1", kRejected},  // A9 is the copyright sign
        {"A\x80=1", kRejected},
        {"A\xBF=1", kRejected},
        {"A\x01=1", kRejected},
        {"A\0=1"s, kRejected},
        {"MY-KEY=1", kRejected},
        {"A=1\nMY-KEY=2\nB=3\n", kRejected},
        {"A\"B=1", kRejected},
        {"A'B=1", kRejected},
        {"$A=1", kRejected},
        {"A/B=1", kRejected},
        {"A#=1", kRejected},
        {"\xEF\xBB\xBF"
         "A=1",
         kRejected},

        // A line without separator.
        {"KEY", envMap{{"", "KEY"}}},
        {"A=1\nKEY", envMap{{"A", "1"}, {"", "KEY"}}},
        {"KEY\n", kRejected},
        {"KEY\nA=1", kRejected},
        {"A=1\nKEY\n", kRejected},

        // The export prefix.
        {"export KEY=1", envMap{{"KEY", "1"}}},
        {"export   KEY=1", envMap{{"KEY", "1"}}},
        {"export\t\xC2\xA0KEY=1", envMap{{"KEY", "1"}}},
        {"exportKEY=1", envMap{{"exportKEY", "1"}}},
        {"export=1", envMap{{"export", "1"}}},
        {"exporter=1", envMap{{"exporter", "1"}}},
        {"export KEY", envMap{{"", "KEY"}}},
        {"export", envMap{{"", "export"}}},
        {"export\nKEY=1", kRejected},
        {"export \t", kRejected},
        {"A=1\nexport ", kRejected},

        // Unquoted values: inline comments and trimming.
        {"KEY=value # note", envMap{{"KEY", "value"}}},
        {"KEY=value#note", envMap{{"KEY", "value#note"}}},
        {"KEY=a #b #c", envMap{{"KEY", "a #b"}}},
        {"KEY= # note", envMap{{"KEY", "# note"}}},
        {"KEY=a\t#b", envMap{{"KEY", "a"}}},
        {"KEY=a\xC2\xA0#b", envMap{{"KEY", "a"}}},
        {"KEY=a\xA0#b", envMap{{"KEY", "a" + kFffd + "#b"}}},
        {"KEY=  a  b \t\xC2\x85\n", envMap{{"KEY", "a  b"}}},
        {R"(KEY=a\nb\"c)", envMap{{"KEY", R"(a\nb\"c)"}}},

        // Line ends.
        {"A=1\r\nB=\"x\"\r\n# c\r\nC=3 # n\r\n", envMap{{"A", "1"}, {"B", "x"}, {"C", "3"}}},
        {"A=1\rB=2\r", envMap{{"A", "1"}, {"B", "2"}}},
        {"A=1\r# hides B\rB=2\nC=3", envMap{{"A", "1"}, {"C", "3"}}},
        {"A=\rB=2", envMap{{"A", "B=2"}}},  // a lone CR is a blank, skipped after the '='
        {"A='x\ry'", envMap{{"A", "x\ry"}}},
        {"A=\"x\r\ny\"", envMap{{"A", "x\ny"}}},

        // Quoted values.
        {"KEY=\"a b\" # note\nB=2", envMap{{"KEY", "a b"}, {"B", "2"}}},
        {R"(KEY='$HOME\n')", envMap{{"KEY", R"($HOME\n)"}}},
        {"KEY=''", envMap{{"KEY", ""}}},
        {"KEY=\"\"", envMap{{"KEY", ""}}},
        {"KEY=\"one\ntwo\"\nB=2", envMap{{"KEY", "one\ntwo"}, {"B", "2"}}},
        {R"(A="1" B=2)", envMap{{"A", "1"}, {"B", "2"}}},
        {"A=\"1\"#c\nB=2", envMap{{"A", "1"}, {"B", "2"}}},
        {"A='1'x", envMap{{"A", "1"}, {"", "x"}}},
        {"A=\"1\"x\nB=2", kRejected},
        {R"(A="x\"")", envMap{{"A", R"(x\)"}}},
        {R"(A='x\'')", envMap{{"A", R"(x\)"}}},
        {R"(A="say \"hi\" now")", envMap{{"A", R"(say "hi" now)"}}},
        {R"(A="C:\\")", kRejected},
        {"A=\"C:\\\\\" and on\"\nB=1", envMap{{"A", "C:\\\" and on"}, {"B", "1"}}},
        {"A=1\nB=\"never closed\nC=2\n", kRejected},
        {"A='never closed", kRejected},

        // Escapes, in double quotes only.
        {R"(A="one\ntwo\rthree")", envMap{{"A", "one\ntwo\rthree"}}},
        {R"(A="a\tb")", envMap{{"A", "atb"}}},
        {R"(A="a\\nb")", envMap{{"A", R"(a\nb)"}}},
        {"A=\"a\\\nb\"", envMap{{"A", "a\nb"}}},
        {R"(A="a\")", kRejected},
        {R"(A="a\ ")", envMap{{"A", "a "}}},

        // References.
        {"A=1\nB=$A\nA=2", envMap{{"A", "2"}, {"B", "1"}}},
        {"B=${A}x", envMap{{"B", "x"}}},
        {"A=v\nB=${A}x", envMap{{"A", "v"}, {"B", "vx"}}},
        {"B=$PATH", envMap{{"B", ""}}},  // the process environment is not consulted
        {"A=v\nB=${A", envMap{{"A", "v"}, {"B", "v"}}},
        {"A=v\nB=$A}", envMap{{"A", "v"}, {"B", "v"}}},
        {"A=v\nB=$(A)", envMap{{"A", "v"}, {"B", "v)"}}},
        {"A=v\nB=$({A})", envMap{{"A", "v"}, {"B", "v)"}}},
        {"B=$( $ ${ ${} $} ${(", envMap{{"B", "$( $ ${ ${} $} ${("}}},
        {"home=h\nB=$home ${home}", envMap{{"home", "h"}, {"B", "$home ${home}"}}},
        {"HOME=h\nB=$HOMEdir", envMap{{"HOME", "h"}, {"B", "hdir"}}},
        {"A_1=q\nB=[$A_1]", envMap{{"A_1", "q"}, {"B", "[q]"}}},
        {"P=a\nP=$P:x", envMap{{"P", "a:x"}}},
        {"P=$P:x", envMap{{"P", ":x"}}},
        {"A=v\nB=\\$A \\${A} \\$(A)", envMap{{"A", "v"}, {"B", "$A ${A} $(A)"}}},
        {"A=v\nB=\\\\$A", envMap{{"A", "v"}, {"B", "\\$A"}}},  // unquoted: no escapes
        {"A=v\nB=\"\\$A \\\\$A x${A}y\"", envMap{{"A", "v"}, {"B", "$A $A xvy"}}},
        {"A=v\nB='$A'\nC=$B", envMap{{"A", "v"}, {"B", "$A"}, {"C", "$A"}}},
        {"A=v\nB=\\$A\nC=$B", envMap{{"A", "v"}, {"B", "$A"}, {"C", "$A"}}},

        // Bytes that are not UTF-8: repaired unquoted, kept quoted.
        {"A=x\xFFy", envMap{{"A", "x" + kFffd + "y"}}},
        {"A=\xE2\x80z\xC0\xAF\xED\xA0\x80",
         envMap{{"A", kFffd + kFffd + "z" + kFffd + kFffd + kFffd + kFffd + kFffd}}},
        {"A=h\xC3\xA9\xF0\x9F\x98\x80", envMap{{"A", "h\xC3\xA9\xF0\x9F\x98\x80"}}},
        {"A=\"x\xFFy\"\nB='\xC0\xAF'", envMap{{"A", "x\xFFy"}, {"B", "\xC0\xAF"}}},

        // A NUL is kept in a value here; only the environment cannot hold it.
        {"A=x\0y\nB=2"s, envMap{{"A", "x\0y"s}, {"B", "2"}}},
    };
    // The trace shows the text in quoted form, since many cases differ only in control bytes or
    // invalid UTF-8.
    for (const auto& c : cases) {
        SCOPED_TRACE(base::quoted(c.text));
        auto got = parseEnvFile(c.text);
        // Only the refusal is checked here; the wording and line numbers of errors have their own
        // tests below.
        if (!c.want) {
            EXPECT_FALSE(got.has_value());
            continue;
        }
        // Must be an ASSERT, as the next line dereferences got. The streamed error() is evaluated
        // only when the assertion fails, which matters because an expected that holds a value has
        // no error to read.
        ASSERT_TRUE(got.has_value()) << got.error().message;
        // Comparing complete maps also catches a key that should not be there, such as one taken
        // from a comment.
        EXPECT_EQ(*got, *c.want);
    }
}

TEST(parseEnvFile, errorNamesTheLine) {
    auto got = parseEnvFile("A=1\n\nMY-KEY=2\n");
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().message.find("line 3"), std::string::npos) << got.error().message;
}

// An entry of the environment, NAME=value and its NUL, at the bound takes kMaxEnvEntry bytes.
constexpr std::size_t kAtBound = kMaxEnvEntry - 3;  // the value of a one-byte name

std::string repeated(std::string_view part, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += part;
    return text;
}

std::string xs(std::size_t n) {
    // Parentheses are needed: braces would select the initializer-list constructor instead of n
    // copies of x.
    return std::string(n, 'x');
}

// A with a value at the bound, then `count` lines `<name>=$A`, each another entry at the
// bound, the names taken in turn from `names`.
std::string entriesAtTheBound(std::string_view names, std::size_t count) {
    // References keep the input small: each further line is five bytes of text but expands to a
    // full entry.
    std::string text = "A=" + xs(kAtBound) + "\n";
    // The modulo lets a single name be assigned again and again, which the replaced-value case
    // relies on. names must not be empty when count is above zero.
    for (std::size_t i = 0; i < count; ++i)
        text += std::string(1, names[i % names.size()]) + "=$A\n";
    return text;
}

TEST(parseEnvFile, valuesAreBoundedPerEntryAndInAll) {
    // Every key but A: 47 distinct entries at the bound with A's make 48, the total's bound.
    const std::string_view kOthers = "BCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    // The counts 47 and 48 in the cases below hold only under this ratio. With entries of 131,072
    // bytes the total is 6,291,456.
    static_assert(48 * kMaxEnvEntry == kMaxEnvTotal);
    std::string multiplying = "A=xxxxxxxx\n";
    // Each variable is four copies of the one before it, so the length grows fourfold per line.
    // Without a limit Z would need 8 * 4^25 = 2^53 bytes, so the parser has to refuse during
    // expansion and not after the whole text is read.
    for (char name = 'B'; name <= 'Z'; ++name) {
        multiplying +=
            std::string(1, name) + "=" + repeated("$" + std::string(1, name - 1), 4) + "\n";
    }
    struct testCase {
        std::string name;
        std::string text;
        std::string errorHas;   // empty: accepted
        std::size_t total = 0;  // accepted: what the entries of the result take together
    };
    // The first 47 names are B to Z (25) and a to v (22), which leaves w unused for the statement
    // that goes over the total. That statement adds just 3 bytes: its name, the = and the NUL. A
    // lone = adds 2. In the expansion cases 4 * 32,767 + 1 = 131,069 bytes is exactly kAtBound,
    // and one more letter is too many.
    const testCase cases[] = {
        {"unquoted at the bound", "A=" + xs(kAtBound), "", kMaxEnvEntry},
        {"unquoted past it", "A=" + xs(kAtBound + 1), "line 1: value too long"},
        {"the name counts", "AB=" + xs(kAtBound), "line 1: value too long"},
        {"single-quoted at the bound", "A='" + xs(kAtBound) + "'", "", kMaxEnvEntry},
        {"single-quoted past it", "\nA='" + xs(kAtBound + 1) + "'", "line 2: value too long"},
        // Escapes are resolved first: \x is one byte.
        {"double-quoted at the bound", "A=\"" + repeated("\\x", kAtBound) + "\"", "", kMaxEnvEntry},
        {"double-quoted past it", "A=\"" + repeated("\\x", kAtBound + 1) + "\"",
         "line 1: value too long"},
        {"expanded to the bound", "A=" + xs(32767) + "\nB=$A$A$A${A}y", "",
         32767 + 3 + kMaxEnvEntry},
        {"expanded past it", "A=" + xs(32767) + "\nB=$A$A$A${A}yz", "line 2: value too long"},
        {"expanded past it in double quotes", "A=" + xs(32767) + "\nB=\"$A$A$A${A}yz\"",
         "line 2: value too long"},
        // 8 bytes times 4 a line: H would hold 131,072 bytes, and its entry pass the bound.
        {"references that multiply", multiplying, "line 8: value too long"},
        {"entries at the total's bound", entriesAtTheBound(kOthers, 47), "", kMaxEnvTotal},
        {"one statement more", entriesAtTheBound(kOthers, 47) + "w=", "line 49: values too long"},
        {"a replaced value counts", entriesAtTheBound("B", 48), "line 49: values too long"},
        {"an empty key counts", entriesAtTheBound(kOthers, 47) + "=", "line 49: values too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = parseEnvFile(c.text);
        if (c.errorHas.empty()) {
            ASSERT_TRUE(got.has_value()) << got.error().message;
            std::size_t total = 0;
            // The 2 is for the = and the closing NUL, the same measure as kMaxEnvEntry.
            for (const auto& [key, value] : *got) total += key.size() + value.size() + 2;
            EXPECT_EQ(total, c.total);
        } else {
            ASSERT_FALSE(got.has_value());
            // Only the start is compared, so the message may go on after the reason.
            EXPECT_THAT(got.error().message, ::testing::StartsWith(c.errorHas));
        }
    }
}

// The bound is the kernel's: an entry the parser takes can be handed to a child process,
// and one a byte longer, which it refuses, could not be.
TEST(parseEnvFile, entryBoundIsWhatAChildProcessCanBeGiven) {
    for (std::size_t value : {kAtBound, kAtBound + 1}) {
        SCOPED_TRACE(value);
        // At the bound this is 2 + 131,069 characters and a NUL, 131,072 bytes. The string has to
        // outlive the execve call, because envp points into it.
        std::string entry = "A=" + xs(value);
        // Parsed before the fork, so the child does nothing but execve and _exit.
        const bool parsed = parseEnvFile(entry).has_value();
        char* argv[] = {const_cast<char*>("true"), nullptr};
        char* envp[] = {entry.data(), nullptr};
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // In the child, execve returns only on failure. Exit code 7 then means that the kernel
        // found the entry too long, and 8 any other error, so a missing /bin/true cannot pass for
        // a size refusal. _exit keeps the child from flushing output buffers copied from the
        // parent or running its exit handlers.
        if (pid == 0) {
            ::execve("/bin/true", argv, envp);
            ::_exit(errno == E2BIG ? 7 : 8);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        // Ties the two verdicts together: an accepted entry must let the program run and exit with
        // 0, a refused one must give E2BIG.
        EXPECT_EQ(WEXITSTATUS(status), parsed ? 0 : 7);
    }
}

// Variables set by the tests must start with this, in either case, or the clean-up misses them and
// they leak into later tests.
constexpr const char* kPrefix = "QSTATS_ENVTEST_";

// Copies whole NAME=value strings, so comparing two snapshots shows added, removed and changed
// variables whatever their order in environ.
std::set<std::string> environmentEntries() {
    std::set<std::string> entries;
    for (char** e = environ; *e; ++e) entries.emplace(*e);
    return entries;
}

// Names are gathered from a copy first, because unsetenv alters environ and would disturb a loop
// over it.
void unsetTestVariables() {
    std::set<std::string> names;
    for (const std::string& entry : environmentEntries()) {
        // Either case: one test sets a lower-case twin of a variable.
        if (::strncasecmp(entry.c_str(), kPrefix, std::strlen(kPrefix)) == 0) {
            names.insert(entry.substr(0, entry.find('=')));
        }
    }
    for (const std::string& name : names) ::unsetenv(name.c_str());
}

// Each test runs in a fresh working directory, with no QSTATS_ENVTEST_ variable set.
class applyEnvFile : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears what the shell that started the tests may have passed in; a variable already set
        // would win over the file.
        unsetTestVariables();
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
    }
    // Leaves the temporary directory before dir_ is destroyed, which happens after TearDown.
    void TearDown() override {
        std::filesystem::current_path(previous_);
        unsetTestVariables();
    }

    // Keeps unset (nullopt) apart from set but empty, a difference that several tests depend on.
    static std::optional<std::string> get(const std::string& suffix) {
        const char* value = std::getenv((kPrefix + suffix).c_str());
        if (!value) return std::nullopt;
        return std::string(value);
    }

    testing::tempDir dir_;
    std::filesystem::path previous_;
};

TEST_F(applyEnvFile, environmentWinsEvenWhenEmpty) {
    ::setenv("QSTATS_ENVTEST_EMPTY", "", 1);
    ::setenv("QSTATS_ENVTEST_HELD", "outside", 1);
    ::setenv("QSTATS_ENVTEST_CASE", "upper", 1);
    ::setenv("QSTATS_ENVTEST_OUTSIDE", "outside", 1);
    // The lower-case name is a different variable, so the upper-case one in the environment does
    // not hold it back. In REF, OUTSIDE is not defined in the file and expands to nothing, which
    // leaves x followed by the file's own HELD.
    dir_.write(".env",
               "QSTATS_ENVTEST_EMPTY=file\n"
               "QSTATS_ENVTEST_HELD=file\n"
               "qstats_envtest_case=lower\n"
               "QSTATS_ENVTEST_PORT=9090\n"
               "QSTATS_ENVTEST_REF=${QSTATS_ENVTEST_OUTSIDE}x${QSTATS_ENVTEST_HELD}\n");
    // Qualified because the fixture class has the same name: inside a test body the plain name
    // would find the class, not the function.
    auto result = qstats::front::applyEnvFile();
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(get("EMPTY"), "");
    EXPECT_EQ(get("HELD"), "outside");
    EXPECT_EQ(get("CASE"), "upper");
    // Read directly, since get() puts the upper-case prefix in front.
    const char* lower = std::getenv("qstats_envtest_case");
    ASSERT_NE(lower, nullptr);
    EXPECT_STREQ(lower, "lower");
    EXPECT_EQ(get("PORT"), "9090");
    // References see the file only: its own HELD, though the environment's HELD won.
    EXPECT_EQ(get("REF"), "xfile");
}

TEST_F(applyEnvFile, rejectedFileSetsNothing) {
    // Two good statements come before the bad one, so setting variables while still parsing would
    // leave A and B behind.
    dir_.write(".env", "QSTATS_ENVTEST_A=1\nQSTATS_ENVTEST_B=2\nBAD-KEY=3\n");
    const auto before = environmentEntries();
    EXPECT_FALSE(qstats::front::applyEnvFile().has_value());
    EXPECT_EQ(environmentEntries(), before);
}

TEST_F(applyEnvFile, missingOrUnreadableFileChangesNothing) {
    const auto before = environmentEntries();
    auto missing = qstats::front::applyEnvFile();
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().message.find(".env"), std::string::npos) << missing.error().message;
    EXPECT_EQ(environmentEntries(), before);

    // A directory called .env exists but cannot be read as a file. It is created only now, since
    // the first half needs the name to be absent.
    std::filesystem::create_directory(dir_.path() / ".env");
    EXPECT_FALSE(qstats::front::applyEnvFile().has_value());
    EXPECT_EQ(environmentEntries(), before);
}

TEST_F(applyEnvFile, emptyKeyAndNulValueAreSkippedTheRestApplied) {
    // The last line has neither separator nor line end, so it parses as another value of the empty
    // key. The s suffix keeps the text from ending at the NUL.
    dir_.write(".env",
               "=empty key\n"
               "QSTATS_ENVTEST_NUL=\"a\0b\"\n"
               "QSTATS_ENVTEST_OK=1\n"
               "QSTATS_ENVTEST_BLANK=\n"
               "last line"s);
    auto before = environmentEntries();
    auto result = qstats::front::applyEnvFile();
    ASSERT_TRUE(result.has_value()) << result.error().message;
    // Exactly these two are new. Comparing the full environment also shows that the value with the
    // NUL was not set in a shortened form, as "a".
    before.insert({"QSTATS_ENVTEST_OK=1", "QSTATS_ENVTEST_BLANK="});
    EXPECT_EQ(environmentEntries(), before);
}

// The plan that the health probe's --check-env reports: each key where applyEnvFile puts it.
TEST_F(applyEnvFile, planSortsTheKeysAsApplyingWouldAndSetsNothing) {
    ::setenv("QSTATS_ENVTEST_HELD", "", 1);
    // HELD is set but empty in the environment, which is enough to count as present. OK appears
    // twice and is planned once, with its last value, and the empty key goes into none of the
    // three lists.
    dir_.write(".env",
               "=empty key\n"
               "QSTATS_ENVTEST_NUL=\"a\0b\"\n"
               "QSTATS_ENVTEST_HELD=file\n"
               "QSTATS_ENVTEST_OK=1\n"
               "QSTATS_ENVTEST_OK=2\n"
               "qstats_envtest_held=lower\n"s);
    const auto before = environmentEntries();
    auto plan = qstats::front::planEnvFile();
    ASSERT_TRUE(plan.has_value()) << plan.error().message;
    EXPECT_EQ(plan->toSet, (std::map<std::string, std::string>{{"QSTATS_ENVTEST_OK", "2"},
                                                               {"qstats_envtest_held", "lower"}}));
    EXPECT_EQ(plan->present, std::vector<std::string>{"QSTATS_ENVTEST_HELD"});
    EXPECT_EQ(plan->withNul, std::vector<std::string>{"QSTATS_ENVTEST_NUL"});
    EXPECT_EQ(environmentEntries(), before);

    // Its failures are applyEnvFile's, word for word.
    dir_.write(".env", "QSTATS_ENVTEST_A=1\nBAD-KEY=3\n");
    // Both calls read the same rejected file, so the messages can be compared directly; 0x2d is
    // the hyphen in BAD-KEY.
    auto rejected = qstats::front::planEnvFile();
    ASSERT_FALSE(rejected.has_value());
    EXPECT_EQ(rejected.error().message, qstats::front::applyEnvFile().error().message);
    EXPECT_EQ(rejected.error().message, ".env line 2: byte 0x2d is not allowed in a key");
}

}  // namespace
}  // namespace qstats::front
