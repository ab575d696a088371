// The environment file: settings in ".env" that fill the gaps in the process environment.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace qstats::front {

// Parses the whole text of an environment file into key -> value (both byte strings).
// Statements are `[export ]KEY=value` or `KEY: value`, one a line; values are unquoted
// (inline `#` comments, blanks trimmed), single-quoted (literal) or double-quoted (escapes);
// unquoted and double-quoted values expand $NAME and ${NAME} against earlier statements of
// the same text only, never against the process environment. A later statement for a key
// replaces the earlier value. The map may hold the empty key (`=x`, or a last line without
// separator); no key ever holds '=' or NUL.
// Fails, naming the line, on the first byte that a key may not hold (among them a LF that
// ends a line without separator, and a leading UTF-8 byte-order mark), on `export` followed
// only by blanks up to the end, and on a quoted value that is never closed. Any thread.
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
