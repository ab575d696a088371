// The I/O thread's epoll set: which events wake a held entry, and who deletes what it holds.
#include "http/readiness.hpp"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

namespace qstats::http {
namespace {

using namespace std::chrono_literals;

// What the probes saw, kept outside them since a woken or shut-down probe is deleted.
struct record {
    int inputs = 0;  // events with EPOLLIN
    int wakes = 0;
    int deletes = 0;
};

// Waits for input; once woken it owns itself and goes.
class inputProbe final : public readinessEntry {
public:
    explicit inputProbe(record& r) : r_(r) {}
    ~inputProbe() override { ++r_.deletes; }

private:
    bool notify(std::uint32_t events) override {
        bool input = (events & EPOLLIN) != 0;
        r_.inputs += input;
        return input;
    }
    void wake() override {
        ++r_.wakes;
        delete this;
    }
    record& r_;
};

class socketPair {
public:
    socketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds_), 0); }
    ~socketPair() {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    int near() const { return fds_[0]; }
    void sendFromFar() const { EXPECT_EQ(::write(fds_[1], "x", 1), 1); }

private:
    int fds_[2] = {-1, -1};
};

TEST(readinessSet, wakesAHeldEntryOnceWhatItWaitsForComes) {
    boost::asio::io_context context(1);
    auto& set = boost::asio::use_service<readinessSet>(context);
    socketPair pair;
    record r;
    auto probe = std::make_unique<inputProbe>(r);
    ASSERT_TRUE(set.add(pair.near(), *probe));
    set.hold(std::move(probe));

    // Room to send is there from the start and told at once; it is not what the probe waits for.
    context.run_for(50ms);
    EXPECT_EQ(r.inputs, 0);
    EXPECT_EQ(r.wakes, 0);
    EXPECT_EQ(set.heldForTest(), 1u);

    pair.sendFromFar();
    context.restart();
    context.run_for(50ms);
    EXPECT_EQ(r.inputs, 1);
    EXPECT_EQ(r.wakes, 1);
    EXPECT_EQ(r.deletes, 1);
    EXPECT_EQ(set.heldForTest(), 0u);
}

TEST(readinessSet, entriesHeldAtShutdownAreDeletedAndOthersAreNot) {
    socketPair held, owned;
    record heldRecord, ownedRecord;
    inputProbe ownedElsewhere(ownedRecord);
    {
        boost::asio::io_context context(1);
        auto& set = boost::asio::use_service<readinessSet>(context);
        auto probe = std::make_unique<inputProbe>(heldRecord);
        ASSERT_TRUE(set.add(held.near(), *probe));
        set.hold(std::move(probe));
        ASSERT_TRUE(set.add(owned.near(), ownedElsewhere));
        // Told, but not held: it goes on belonging to its owner.
        owned.sendFromFar();
        context.run_for(50ms);
        EXPECT_EQ(ownedRecord.inputs, 1);
        EXPECT_EQ(ownedRecord.wakes, 0);
    }
    EXPECT_EQ(heldRecord.deletes, 1);
    EXPECT_EQ(heldRecord.wakes, 0);
    EXPECT_EQ(ownedRecord.deletes, 0);
}

// Not held by the set: ends itself when its peer's input comes, as a parked connection whose
// client has reset does.
class selfEndingProbe final : public readinessEntry {
public:
    explicit selfEndingProbe(record& r) : r_(r) {}
    ~selfEndingProbe() override { ++r_.deletes; }

private:
    bool notify(std::uint32_t events) override {
        r_.inputs += (events & EPOLLIN) != 0;
        if (events & EPOLLIN) delete this;
        return false;
    }
    void wake() override { ++r_.wakes; }
    record& r_;
};

TEST(readinessSet, anEntryThatEndsItselfWhenToldIsNotTouchedAgainAndTheBatchGoesOn) {
    boost::asio::io_context context(1);
    auto& set = boost::asio::use_service<readinessSet>(context);
    socketPair ending, held;
    record endingRecord, heldRecord;
    ASSERT_TRUE(set.add(ending.near(), *new selfEndingProbe(endingRecord)));
    auto probe = std::make_unique<inputProbe>(heldRecord);
    ASSERT_TRUE(set.add(held.near(), *probe));
    set.hold(std::move(probe));
    // Both in one epoll_wait; AddressSanitizer sees any touch of the one that went.
    ending.sendFromFar();
    held.sendFromFar();
    context.run_for(50ms);
    EXPECT_EQ(endingRecord.deletes, 1);
    EXPECT_EQ(endingRecord.wakes, 0);
    EXPECT_EQ(heldRecord.wakes, 1);
}

TEST(readinessSet, anInvalidDescriptorIsRefusedWithTheCallsText) {
    boost::asio::io_context context(1);
    auto& set = boost::asio::use_service<readinessSet>(context);
    record r;
    inputProbe probe(r);
    auto added = set.add(-1, probe);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message, "epoll_ctl: Bad file descriptor");
    EXPECT_FALSE(set.remove(-1));
}

}  // namespace
}  // namespace qstats::http
