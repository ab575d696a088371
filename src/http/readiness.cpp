// Each I/O thread's edge-triggered epoll set of its connections, watched as one descriptor.
#include "http/readiness.hpp"

#include <sys/epoll.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <string>

#include "base/errno_text.hpp"
namespace qstats::http {

namespace asio = boost::asio;

namespace {

// The most events taken from the set per wake-up of the io_context; more wait for the next,
// which follows at once (re-arming the watch finds the set still ready).
constexpr int kEventsPerWake = 128;

int createEpoll() {
    int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0)
        throw boost::system::system_error(errno, boost::system::system_category(), "epoll_create1");
    return fd;
}

}  // namespace

asio::execution_context::id readinessSet::id;

readinessSet::readinessSet(asio::execution_context& context)
    : service(context),
      executor_(static_cast<asio::io_context&>(context).get_executor()),
      watch_(executor_, createEpoll()) {
    arm();
}

base::fallible<void> readinessSet::add(int fd, readinessEntry& entry) {
    // Edge-triggered: each arrival of input or of room to send is told once, so an entry
    // that has read all there was waits with no further call, and one that has not keeps
    // reading on its own.
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.ptr = &entry;
    if (::epoll_ctl(watch_.native_handle(), EPOLL_CTL_ADD, fd, &event) != 0)
        return base::fail("epoll_ctl: " + base::errnoText(errno));
    return {};
}

bool readinessSet::remove(int fd) {
    return ::epoll_ctl(watch_.native_handle(), EPOLL_CTL_DEL, fd, nullptr) == 0;
}

void readinessSet::hold(std::unique_ptr<readinessEntry> entry) {
    readinessEntry* e = entry.release();
    e->held_ = true;
    e->prev_ = nullptr;
    e->next_ = held_;
    if (held_) held_->prev_ = e;
    held_ = e;
}

std::size_t readinessSet::heldForTest() const {
    std::size_t n = 0;
    for (readinessEntry* e = held_; e; e = e->next_) ++n;
    return n;
}

void readinessSet::unlink(readinessEntry& e) {
    (e.prev_ ? e.prev_->next_ : held_) = e.next_;
    if (e.next_) e.next_->prev_ = e.prev_;
    e.prev_ = e.next_ = nullptr;
    e.held_ = false;
}

// One wait of the io_context's reactor for the whole set: Asio re-registers the set's
// descriptor for it (one epoll_ctl), once per batch of ready entries instead of once per
// connection and request.
void readinessSet::arm() {
    watch_.async_wait(asio::posix::descriptor_base::wait_read,
                      [this](const boost::system::error_code& ec) {
                          if (!ec) dispatch();
                      });
}

// Tells each entry its events and wakes those that wait for them. An entry's notify and wake
// touch that entry only (either may end it), so the others of the batch are still there when
// their turn comes; and each descriptor is reported at most once per epoll_wait.
void readinessSet::dispatch() {
    epoll_event events[kEventsPerWake];
    int n = ::epoll_wait(watch_.native_handle(), events, kEventsPerWake, 0);
    for (int i = 0; i < n; ++i) {
        auto* e = static_cast<readinessEntry*>(events[i].data.ptr);
        if (!e->notify(events[i].events)) continue;  // `e` may be gone: not read again
        if (!e->held_) continue;
        unlink(*e);
        e->wake();
    }
    arm();
}

// Entries held now are deleted here: nothing else owns them. Closing their descriptors
// takes them out of the set. Entries owned elsewhere (a posted turn, a parked reply) go
// with what owns them.
void readinessSet::shutdown() {
    while (readinessEntry* e = held_) {
        unlink(*e);
        delete e;
    }
}

}  // namespace qstats::http
