// One listening socket on one I/O thread: accepts in batches, pauses while out of descriptors.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/result.hpp"
#include "http/listen_address.hpp"
#include "httpd/io_thread.hpp"
#include "httpd/router.hpp"
#include "httpd/thread_buffers.hpp"
#include "httpd/traffic_observer.hpp"

namespace qstats::httpd {

// Accepts the connections of one listening socket and serves each on its I/O thread (the one
// whose buffers it is given), by a threadRouter of its own, which the buffers keep for as long
// as the connections may refer to it. Each wake-up accepts until the
// socket's queue is empty, so that a burst of new connections is taken in one go. A temporary
// failure (out of descriptors or memory) is counted, logged and retried after a pause that doubles
// from 5 ms up to a second, with the socket left unread meanwhile; any other ends serving through
// `onFatal`. Lives on its thread as long as serving goes on; on that thread only.
class acceptor final : private eventTarget, private deadline {
public:
    static constexpr auto kFirstPause = std::chrono::milliseconds(5);
    static constexpr auto kLastPause = std::chrono::seconds(1);

    // Takes the socket, to be closed when this goes. Serves `routes` through a threadRouter of
    // its own; `routes` and `observer` (if any) must outlive `buffers`.
    acceptor(threadBuffers& buffers, http::boundListener socket, const routeTable& routes,
             trafficObserver* observer, std::function<void(base::failure)> onFatal);
    acceptor(const acceptor&) = delete;
    acceptor& operator=(const acceptor&) = delete;
    ~acceptor();

    // Adds the socket to the thread's set; fails with the text of the failed call.
    base::fallible<void> start();

private:
    void onEvents(std::uint32_t events) noexcept override;
    void expired() noexcept override;
    void acceptAll() noexcept;
    void pause(int error) noexcept;

    ioThread& thread() const { return buffers_.thread(); }

    threadBuffers& buffers_;
    int fd_;
    std::string name_;               // as error texts show the address
    const sessionShared& sessions_;  // what this acceptor's connections' sessions work with
    std::function<void(base::failure)> onFatal_;
    std::chrono::milliseconds pause_{0};  // the last pause; zero after an accept
    bool paused_ = false;
    bool failed_ = false;
};

}  // namespace qstats::httpd
