// The close after a reply while the peer may still be sending: stop sending, drain, close.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "httpd/io_thread.hpp"
#include "httpd/thread_buffers.hpp"

namespace qstats::httpd {

// Closing a socket with unread input makes the kernel send a reset, which can destroy the
// reply before the peer reads it (a refused or unread request); so the connection stops
// sending, drains the peer's input for a short while or up to a bound, then closes. The
// connection keeps one of these only while it lingers, and deletes it with itself: the
// socket stays with its one owner. The drain reads into the thread's input buffer.
// On the connection's I/O thread.
class lingeringClose final : private deadline {
public:
    static constexpr auto kLingerTime = std::chrono::milliseconds(500);
    static constexpr std::size_t kLingerBytes = 4 << 20;

    // Stops sending on `fd` and starts the drain; `owner` (which holds `fd`) is discarded
    // when it ends: at the end of the peer's input, a failed read, kLingerBytes, or
    // kLingerTime.
    lingeringClose(threadBuffers& buffers, ownedByThread& owner, int fd);
    ~lingeringClose() = default;

    // Drains what the peer sent, on an event for `fd`. May discard the owner.
    void onEvents(std::uint32_t events) noexcept;

private:
    void expired() noexcept override;

    threadBuffers& buffers_;
    ownedByThread& owner_;
    int fd_;
    std::size_t drained_ = 0;
};

}  // namespace qstats::httpd
