// idle-clients: holds many idle keep-alive connections open, for measuring a server's memory.
//
//   idle-clients PORT COUNT HOLD_SECONDS [TARGET]
//
// Opens COUNT connections to 127.0.0.1:PORT, sends one GET of TARGET (default /health) on
// each and reads its reply, then prints "held COUNT" and keeps them idle until standard
// input closes or HOLD_SECONDS pass. Exits 1 if a connection or its reply fails.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/number.hpp"
#include "support/raw_http.hpp"

namespace {

using qstats::testing::rawConnection;

constexpr int kBatch = 200;  // connections in flight at once, well below a listen backlog
constexpr auto kReplyWait = std::chrono::seconds(5);

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: idle-clients PORT COUNT HOLD_SECONDS [TARGET]\n");
        return 2;
    }
    int port = qstats::base::parseNumber<int>(argv[1]).value_or(-1),
        count = qstats::base::parseNumber<int>(argv[2]).value_or(-1),
        hold = qstats::base::parseNumber<int>(argv[3]).value_or(-1);
    if (port <= 0 || count < 0 || hold < 0) {
        std::fprintf(stderr, "idle-clients: bad arguments\n");
        return 2;
    }
    std::string request = "GET " + std::string(argc > 4 ? argv[4] : "/health") +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

    std::vector<std::unique_ptr<rawConnection>> held;
    held.reserve(static_cast<std::size_t>(count));
    for (int start = 0; start < count; start += kBatch) {
        int end = std::min(count, start + kBatch);
        for (int i = start; i < end; ++i) {
            try {
                held.push_back(std::make_unique<rawConnection>(port, kReplyWait));
            } catch (const std::runtime_error& e) {
                std::fprintf(stderr, "idle-clients: connection %d: %s\n", i, e.what());
                return 1;
            }
            if (!held.back()->send(request)) {
                std::fprintf(stderr, "idle-clients: connection %d: send failed\n", i);
                return 1;
            }
        }
        for (int i = start; i < end; ++i) {
            auto reply = held[static_cast<std::size_t>(i)]->readReply();
            if (!reply || reply->status != 200) {
                std::fprintf(stderr, "idle-clients: no 200 reply on connection %d\n", i);
                return 1;
            }
        }
    }
    std::printf("held %d\n", count);
    std::fflush(stdout);

    // Until standard input closes (or is readable) or the time is up.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(hold);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd in{0, POLLIN, 0};
        if (::poll(&in, 1, 200) > 0) break;
    }
    return 0;
}
