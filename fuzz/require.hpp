// What a fuzz target asserts: a property that must hold for every input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace qstats::fuzzing {

// Ends the run when `ok` is false, so that libFuzzer keeps the input: "violated: WHAT" on
// standard error, then `detail` (what shows the fault, such as the reply) when given.
inline void require(bool ok, const char* what, std::string_view detail = {}) {
    if (ok) return;
    std::fprintf(stderr, "violated: %s\n", what);
    if (!detail.empty())
        std::fprintf(stderr, "%.*s\n", static_cast<int>(detail.size()), detail.data());
    std::abort();
}

}  // namespace qstats::fuzzing
