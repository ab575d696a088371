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
    for (int i = 1; i < argc; ++i) {
        std::string_view flag = argv[i];
        if (i + 1 >= argc) return std::nullopt;
        std::string_view value = argv[++i];
        if (flag == "--port") {
            auto port = programNumber<std::uint16_t>(value);
            if (!port) return std::nullopt;
            s.port = *port;
        } else if (flag == "--root") {
            s.root = value;
        } else if (flag == "--port-file") {
            s.portFile = value;
        } else {
            return std::nullopt;
        }
    }
    if (s.root.empty()) return std::nullopt;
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
        StaticSite site(s->root, s->port);
        if (!s->portFile.empty()) writeFileWhole(s->portFile, std::to_string(site.port()) + "\n");
        std::printf("static site on %s serving %s\n", site.url().c_str(), s->root.c_str());
        std::fflush(stdout);
        int received = 0;
        sigwait(&stopSignals, &received);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "static-site: %s\n", e.what());
        return 1;
    }
    return 0;
}
