// Counts of the main port's connections and requests, kept by each I/O thread on its own.
#include "metrics/traffic.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <map>
#include <thread>

#include "base/log.hpp"

namespace qstats::metrics {

namespace {

// One thread writes a counter, others read it: a relaxed load and store is all the writer
// needs (on x86 two plain moves, against a locked add for fetch_add), and the atomic type
// keeps the readers' loads well-defined. Release orders a close after its accept for sum().
void bump(std::atomic<std::uint64_t>& counter,
          std::memory_order order = std::memory_order_relaxed) {
    counter.store(counter.load(std::memory_order_relaxed) + 1, order);
}

std::atomic<std::uint64_t> nextInstance{1};

struct threadCache {
    std::uint64_t instance = 0;
    void* block = nullptr;
};
thread_local threadCache cached;

}  // namespace

struct alignas(64) trafficTally::threadBlock {
    struct codeSlot {
        std::atomic<int> code{0};  // 0 while free; set once, by the owner
        std::atomic<std::uint64_t> count{0};
    };
    // Routes, then the redirect, then the 404.
    static constexpr std::size_t kRows = kMaxRoutes + 2;

    std::thread::id owner;
    codeSlot slots[kRows][kCodesPerRoute];
    std::atomic<std::uint64_t> other[kRows] = {};
    std::atomic<std::uint64_t> accepted{0};
    std::atomic<std::uint64_t> acceptErrors{0};
    std::atomic<std::uint64_t> closed{0};
};

trafficTally::trafficTally(std::vector<std::string> routePaths)
    : instance_(nextInstance.fetch_add(1, std::memory_order_relaxed)),
      labels_(std::move(routePaths)) {
    if (labels_.size() > kMaxRoutes)
        base::fatal("metrics: more routes than the traffic tally holds");
    labels_.resize(kMaxRoutes);
    labels_.push_back("redirect");
    labels_.push_back("not_found");
}

trafficTally::~trafficTally() = default;

trafficTally::threadBlock& trafficTally::mine() {
    if (cached.instance == instance_) return *static_cast<threadBlock*>(cached.block);
    return registerThread();
}

trafficTally::threadBlock& trafficTally::registerThread() {
    std::lock_guard lock(blocksMu_);
    auto self = std::this_thread::get_id();
    auto it = std::find_if(blocks_.begin(), blocks_.end(),
                           [&](const auto& block) { return block->owner == self; });
    if (it == blocks_.end()) {
        blocks_.push_back(std::make_unique<threadBlock>());
        blocks_.back()->owner = self;
        it = blocks_.end() - 1;
    }
    cached = threadCache{instance_, it->get()};
    return **it;
}

void trafficTally::connectionAccepted() {
    bump(mine().accepted, std::memory_order_release);
}

void trafficTally::acceptFailed() {
    bump(mine().acceptErrors);
}

void trafficTally::connectionClosed() {
    bump(mine().closed, std::memory_order_release);
}

void trafficTally::answered(http::answerId answer, int status) {
    // Routes have the ids below kMaxRoutes; the 404 is the only other answer beside the
    // redirect.
    std::size_t row = answer < kMaxRoutes               ? answer
                      : answer == http::kRedirectAnswer ? kMaxRoutes
                                                        : kMaxRoutes + 1;
    threadBlock& block = mine();
    if (status > 0) {
        for (threadBlock::codeSlot& slot : block.slots[row]) {
            int code = slot.code.load(std::memory_order_relaxed);
            if (code == 0) {
                // Published before its first count, so that sum() never pairs a count with
                // a code it does not belong to.
                slot.code.store(status, std::memory_order_release);
                code = status;
            }
            if (code == status) return bump(slot.count);
        }
    }
    bump(block.other[row]);
}

trafficTally::totals trafficTally::sum() const {
    totals t;
    std::map<std::pair<std::size_t, int>, std::uint64_t> requests;
    std::uint64_t closed = 0;
    {
        std::lock_guard lock(blocksMu_);
        for (const auto& block : blocks_) {
            // The close count first: every close it shows follows an accept that the load
            // after it sees, so the open count below never goes negative.
            closed += block->closed.load(std::memory_order_acquire);
            t.accepted += block->accepted.load(std::memory_order_acquire);
            t.acceptErrors += block->acceptErrors.load(std::memory_order_relaxed);
            for (std::size_t row = 0; row < threadBlock::kRows; ++row) {
                for (const auto& slot : block->slots[row]) {
                    int code = slot.code.load(std::memory_order_acquire);
                    if (code != 0)
                        requests[{row, code}] += slot.count.load(std::memory_order_relaxed);
                }
                // After the codes of its route.
                requests[{row, INT_MAX}] += block->other[row].load(std::memory_order_relaxed);
            }
        }
    }
    t.open = t.accepted >= closed ? t.accepted - closed : 0;
    for (const auto& [key, count] : requests) {
        if (count == 0) continue;
        int code = key.second == INT_MAX ? kOtherCode : key.second;
        t.requests.push_back(requestCount{labels_[key.first], code, count});
    }
    return t;
}

}  // namespace qstats::metrics
