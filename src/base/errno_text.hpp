// The text that names an error number of a system call.
#pragma once

#include <cstring>
#include <string>

namespace qstats::base {

// The system's text for the error number `error` ("Connection refused"; "Unknown error 4242"
// for a number it does not know), as error texts quote it after the call that failed:
// `"bind: " + errnoText(errno)`. Take errno before another call can change it. Any thread:
// glibc's strerror returns a fixed text for a known number and writes an unknown one into a
// buffer of the calling thread's own.
inline std::string errnoText(int error) {
    return std::strerror(error);
}

}  // namespace qstats::base
