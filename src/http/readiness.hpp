// Each I/O thread's edge-triggered epoll set of its connections, watched as one descriptor.
#pragma once

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/basic_stream_descriptor.hpp>
#include <cstdint>
#include <memory>

#include "base/result.hpp"

namespace qstats::http {

// What a readinessSet tells of one descriptor's events (epoll's bits), and what it holds
// while the entry waits for one. Used on the set's thread only.
class readinessEntry {
public:
    readinessEntry() = default;
    readinessEntry(const readinessEntry&) = delete;
    readinessEntry& operator=(const readinessEntry&) = delete;
    virtual ~readinessEntry() = default;

private:
    friend class readinessSet;

    // Takes in `events`, which came for the entry's descriptor, whether it waits or not;
    // true when it waits for what came and should run now. An entry that the set does not
    // hold may end itself here (a parked connection whose client has reset) and then returns
    // false; the set does not touch an entry after a false. Must not throw.
    virtual bool notify(std::uint32_t events) = 0;
    // Runs the entry, which the set has let go of: it owns itself from here.
    virtual void wake() = 0;

    readinessEntry* prev_ = nullptr;  // among the entries the set holds
    readinessEntry* next_ = nullptr;
    bool held_ = false;
};

// The descriptors of one io_context's connections in an epoll set of that thread's own,
// added once, edge-triggered, for input, output, the peer's close and errors. The io_context
// watches the set as one descriptor and the set tells each entry its events: a wait for the
// next request then costs no system call of its own, where Asio re-registers a socket
// (`epoll_ctl`) before every wait on it. An Asio service, so each io_context finds its own.
// Everything but the constructor runs on the io_context's thread.
class readinessSet final : public boost::asio::execution_context::service {
public:
    using executorType = boost::asio::io_context::executor_type;
    static boost::asio::execution_context::id id;

    // Throws boost::system::system_error when the epoll set cannot be made (out of file
    // descriptors, say); make it where that can be handled, before serving.
    explicit readinessSet(boost::asio::execution_context& context);

    // Adds `fd` for `entry`, which is told its events from then on until `fd` is closed or
    // removed; `entry` must outlive that. Fails with the text of the failed epoll_ctl.
    base::fallible<void> add(int fd, readinessEntry& entry);
    // Takes `fd` out of the set; false when epoll_ctl fails (it was not in the set).
    bool remove(int fd);
    // Holds `entry` until its notify() asks to run, then wakes it. If the io_context shuts
    // down first, the entry is deleted then.
    void hold(std::unique_ptr<readinessEntry> entry);

    executorType executor() const { return executor_; }
    // The entries held now; for tests.
    std::size_t heldForTest() const;

private:
    void shutdown() override;
    void arm();
    void dispatch();
    void unlink(readinessEntry& entry);

    executorType executor_;
    boost::asio::posix::basic_stream_descriptor<executorType> watch_;  // the epoll set
    readinessEntry* held_ = nullptr;
};

}  // namespace qstats::http
