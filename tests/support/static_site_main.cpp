// static-site: a directory served over plain HTTP on 127.0.0.1, for the demo's widget page.
//
//   static-site --root DIR [--port N] [--port-file PATH]
//
// Serves until SIGINT or SIGTERM. --port-file writes the chosen port once listening.
#include <signal.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "support/program.hpp"
#include "support/static_site.hpp"

namespace {

using namespace qstats::testing;

struct settings {
    std::uint16_t port = 0;
    std::string root;
    std::string portFile;
};

std::optional<settings> parseArgs(int argc, char** argv) {
    settings s;
    bool ok = readFlags(argc, argv, [&s](std::string_view flag, std::string_view value) {
        if (flag == "--port") return readNumber(value, s.port);
        if (flag == "--root") return readText(value, s.root);
        if (flag == "--port-file") return readText(value, s.portFile);
        return false;
    });
    if (!ok || s.root.empty()) return std::nullopt;
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<settings> s = parseArgs(argc, argv);
    if (!s) {
        std::fprintf(stderr, "usage: static-site --root DIR [--port N] [--port-file PATH]\n");
        return 2;
    }
    sigset_t stopSignals = blockStopSignals();
    try {
        staticSite site(s->root, s->port);
        announceAndWait(stopSignals, site.port(), s->portFile,
                        "static site on " + site.url() + " serving " + s->root);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "static-site: %s\n", e.what());
        return 1;
    }
    return 0;
}
