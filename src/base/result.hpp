// Result-or-error values: every fallible operation of the service returns one.
#pragma once

#include <boost/system/result.hpp>
#include <string>
#include <utility>

namespace qstats::base {

// An error is a message text; callers test for it first and pass it up unchanged.
// The declared constructor keeps it from being an aggregate: C++20 would otherwise let a
// string construct it, and a fallible<std::string> could then not be made from a string.
struct failure {
    failure() = default;
    std::string message;
};

// A T or a failure, never both. boost::system::result rather than std::expected, because
// clang-14 (the fuzzing toolchain) cannot compile libstdc++'s <expected>, and one
// definition serves both compilers. Nothing here calls value(), which would throw.
template <class T>
using fallible = boost::system::result<T, failure>;

// The failing side of a fallible: `return fail("bad status: " + text);`
inline failure fail(std::string message) {
    failure e;
    e.message = std::move(message);
    return e;
}

}  // namespace qstats::base
