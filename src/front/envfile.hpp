// The environment file: settings in ".env" that fill the gaps in the process environment.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace qstats::front {

// The most one variable of the file may take as an entry of the environment, `NAME=value`
// and its NUL: the most Linux passes to a child process in one environment string
// (MAX_ARG_STRLEN, 32 pages); execve refuses a longer one with E2BIG.
inline constexpr std::size_t kMaxEnvEntry = 128 * 1024;
// The most that the values of one file may take together, counted in the same way over
// every statement (one that a later statement replaces included, since making it cost the
// same). Without it, entries each within their bound still multiply: a 1 MB file of lines
// `Kn=$A`, with A at the bound, makes 100,000 entries of 128 KiB, 12.5 GiB. 6 MiB is the most
// that Linux passes to a child in all its arguments and environment together, whatever the
// stack limit (a quarter of that limit, at most three quarters of 8 MiB; 2 MiB under the
// common 8 MiB), so no environment of more than that can be handed on; it is over a thousand
// times what a file of a dozen settings takes. Expansions up to it copy at most 6 MiB: 48
// entries at kMaxEnvEntry parse in 3 to 6 ms, where the references of 432 bytes that multiply
// by four a line asked for 2^67 bytes. (Parsing also costs about 0.05 us a byte of text, as
// it always did: 300 ms for a 6 MB file of settings.)
inline constexpr std::size_t kMaxEnvTotal = 6 * 1024 * 1024;

// Parses the whole text of an environment file into key -> value (both byte strings).
// Statements are `[export ]KEY=value` or `KEY: value`, one a line; values are unquoted
// (inline `#` comments, blanks trimmed), single-quoted (literal) or double-quoted (escapes);
// unquoted and double-quoted values expand $NAME and ${NAME} against earlier statements of
// the same text only, never against the process environment. A later statement for a key
// replaces the earlier value. The map may hold the empty key (`=x`, or a last line without
// separator); no key ever holds '=' or NUL.
// Fails, naming the line, on the first byte that a key may not hold (among them a LF that
// ends a line without separator, and a leading UTF-8 byte-order mark), on `export` followed
// only by blanks up to the end, on a quoted value that is never closed, on a statement whose
// entry (after escapes and references) would pass kMaxEnvEntry, and on the statement that
// would take the file's entries past kMaxEnvTotal. An expansion stops where it passes its
// bound, so the work and the memory stay within those bounds and the text's own size.
// Any thread.
base::fallible<std::map<std::string, std::string>> parseEnvFile(std::string_view text);

// What applyEnvFile would do now: ".env" read and parsed as it reads and parses it, and the
// variables it defines sorted by what applyEnvFile does with each, given the process
// environment of this moment. The empty key, which is never set, is in none of them.
struct envFilePlan {
    std::map<std::string, std::string> toSet;  // key -> value: set, since the environment lacks it
    std::vector<std::string> present;  // held by the environment, even with an empty value: left
    std::vector<std::string> withNul;  // a value holding NUL, which cannot be set: skipped
};

// Fails as applyEnvFile does, with the same texts. Changes nothing; any thread, while nothing
// changes the environment.
base::fallible<envFilePlan> planEnvFile();

// Reads the file ".env" in the current working directory, parses it whole and then sets
// every variable it defines that the process environment does not hold yet, even with an
// empty value: the environment always wins. The empty key and values holding NUL are
// skipped silently, as is any variable that cannot be set; the rest is still applied.
// Fails when the file cannot be opened or read, or does not parse; then nothing is set.
// Changes the process environment, so call it only while no other thread runs (start-up).
base::fallible<void> applyEnvFile();

}  // namespace qstats::front
