// Tests for the check of the kept upstream connection, over a TCP connection on loopback.
#include "stats/kept_connection.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

#include "support/raw_http.hpp"

namespace qstats::stats {
namespace {

using testing::connectLoopback;
using testing::listenLoopback;

// Both ends of one TCP connection on 127.0.0.1.
class loopbackPair {
public:
    loopbackPair() {
        int port = 0;
        const int listener = listenLoopback(1, port);
        client = connectLoopback(port);
        server = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        sockaddr_in local{};
        socklen_t size = sizeof local;
        ::getsockname(client, reinterpret_cast<sockaddr*>(&local), &size);
        clientPort = ntohs(local.sin_port);
    }
    ~loopbackPair() {
        ::close(client);
        if (server >= 0) ::close(server);
    }
    loopbackPair(const loopbackPair&) = delete;
    loopbackPair& operator=(const loopbackPair&) = delete;

    int client = -1;
    int server = -1;
    int clientPort = 0;
};

TEST(keptConnection, isIdleOnlyWhileNothingWaitsOnTheSocket) {
    struct testCase {
        const char* name;
        void (*peer)(int& server);  // what the server end does once the reply is over
        bool idle;
    };
    const testCase cases[] = {
        {"nothing", [](int&) {}, true},
        {"a stray byte", [](int& s) { ASSERT_EQ(::send(s, "\n", 1, 0), 1); }, false},
        {"a close", [](int& s) { ::shutdown(s, SHUT_WR); }, false},
        {"a reset",
         [](int& s) {
             const linger abort{1, 0};
             ::setsockopt(s, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
             ::close(std::exchange(s, -1));
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        loopbackPair pair;
        keptConnection kept;
        kept.transferConnected(pair.clientPort, nullptr);
        ASSERT_TRUE(kept.transferEnded(pair.client));
        EXPECT_TRUE(kept.idle());
        c.peer(pair.server);
        if (!c.idle) {
            // Whatever the peer did reaches this end before the check.
            pollfd arrived{pair.client, POLLIN, 0};
            ASSERT_EQ(::poll(&arrived, 1, 5000), 1);
        }
        EXPECT_EQ(kept.idle(), c.idle);
        kept.forget();
        EXPECT_TRUE(kept.idle());
    }
}

TEST(keptConnection, aSocketThatIsNotTheTransfersIsNotKept) {
    loopbackPair pair;
    loopbackPair other;
    keptConnection kept;
    kept.transferConnected(other.clientPort, nullptr);
    EXPECT_FALSE(kept.transferEnded(pair.client));
    ASSERT_EQ(::send(pair.server, "\n", 1, 0), 1);
    EXPECT_TRUE(kept.idle());  // nothing is kept any more

    // A transfer that never told its connection keeps none either.
    EXPECT_FALSE(kept.transferEnded(pair.client));
    // And a transfer that left no connection is fine.
    kept.transferConnected(pair.clientPort, nullptr);
    EXPECT_TRUE(kept.transferEnded(-1));
    EXPECT_TRUE(kept.idle());
}

}  // namespace
}  // namespace qstats::stats
