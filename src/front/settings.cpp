// The service's settings as the process environment holds them (after the environment file).
#include "front/settings.hpp"

#include "base/environment.hpp"

namespace qstats::front {

std::string portSetting() {
    std::string port = base::environmentValue("PORT");
    return port.empty() ? std::string(kDefaultPort) : port;
}

std::string listenHostSetting() {
    return base::environmentValue(kListenHostVariable);
}

}  // namespace qstats::front
