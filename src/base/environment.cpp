// Reading the process environment.
#include "base/environment.hpp"

#include <cstdlib>

namespace qstats::base {

std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace qstats::base
