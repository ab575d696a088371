// What the connections of one I/O thread share, since only one of them runs at a time: the
// buffer a read lands in, the reply being made, the spare request states and the Date text.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "http/date.hpp"
#include "httpd/io_thread.hpp"
#include "httpd/reply.hpp"
#include "httpd/session.hpp"

namespace qstats::httpd {

// One I/O thread's shared buffers, made beside its ioThread, and kept as long as it is: a
// connection that the thread keeps at shutdown refers to both. A read is parsed before the
// next one lands, and a reply is sent (or its unsent rest copied) before the next one is
// made, so an idle connection holds none of them. On the thread only; not thread-safe.
class threadBuffers {
public:
    // The most one read takes from a socket: the size of the input buffer.
    static constexpr std::size_t kReadChunk = 64 << 10;

    explicit threadBuffers(ioThread& thread, http::secondsClock dateClock = http::systemSeconds)
        : thread_(thread), dates_(dateClock) {}
    threadBuffers(const threadBuffers&) = delete;
    threadBuffers& operator=(const threadBuffers&) = delete;

    ioThread& thread() const { return thread_; }
    char* input() { return input_.get(); }
    wireReply& output() { return output_; }
    requestPool& requests() { return requests_; }
    // The Date text of the thread's wake-up: its clock is read at the first reply of each
    // wake-up (ioThread::now), not at every reply.
    std::string_view date() {
        if (date_.empty() || dateReadAt_ != thread_.now()) {
            dateReadAt_ = thread_.now();
            date_ = dates_.now();
        }
        return date_;
    }

private:
    ioThread& thread_;
    std::unique_ptr<char[]> input_ = std::make_unique_for_overwrite<char[]>(kReadChunk);
    wireReply output_;
    requestPool requests_;
    http::dateCache dates_;
    ioThread::clock::time_point dateReadAt_{};
    std::string_view date_;
};

}  // namespace qstats::httpd
