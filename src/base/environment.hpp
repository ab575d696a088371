// Reading the process environment.
#pragma once

#include <string>

namespace qstats::base {

// The value of the environment variable `name`; an unset variable reads as empty. Any
// thread, while nothing changes the environment.
std::string environmentValue(const char* name);

}  // namespace qstats::base
