// The service's settings as the process environment holds them (after the environment file).
#include "settings.hpp"

#include <cstdlib>

namespace qstats {

std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string portSetting() {
    std::string port = environmentValue("PORT");
    return port.empty() ? std::string(kDefaultPort) : port;
}

}  // namespace qstats
