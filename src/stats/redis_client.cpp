// A blocking client of one Redis connection, over hiredis, with a deadline on each round trip.
#include "stats/redis_client.hpp"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <cerrno>

#include "base/redact.hpp"

namespace qstats::stats {

namespace {

using steadyClock = std::chrono::steady_clock;

timeval toTimeval(std::chrono::microseconds d) {
    if (d < std::chrono::milliseconds(1)) d = std::chrono::milliseconds(1);
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d);
    return timeval{static_cast<time_t>(seconds.count()),
                   static_cast<suseconds_t>((d - seconds).count())};
}

std::string timeoutText(std::chrono::milliseconds limit) {
    return "no reply within " + std::to_string(limit.count()) + " ms";
}

// hiredis allocates an array reply's slots as soon as it reads the count ("*2147483647\r\n"),
// before a byte of them has come, so the bound on a round trip's bytes cannot stop it: a peer
// that sent that line had 16 GiB asked for and the call held up 4 s. What this client asks
// for comes in a few elements.
constexpr int kMaxArrayElements = 64;

void* (*hiredisCreateArray)(const redisReadTask*, int) = nullptr;

// Sets the flag the reader's privdata points to, when there is one.
void* createBoundedArray(const redisReadTask* task, int elements) {
    if (elements <= kMaxArrayElements) return hiredisCreateArray(task, elements);
    if (task->privdata) *static_cast<bool*>(task->privdata) = true;
    return nullptr;  // the reader fails, as when out of memory
}

// hiredis's functions that make reply objects, but for large arrays. Every context has the
// same ones, so the first caller's stand for all.
redisReplyObjectFunctions* boundedReplies(const redisReplyObjectFunctions& hiredisOwn) {
    static redisReplyObjectFunctions bounded = [&] {
        redisReplyObjectFunctions f = hiredisOwn;
        hiredisCreateArray = f.createArray;
        f.createArray = createBoundedArray;
        return f;
    }();
    return &bounded;
}

// A reply tree of hiredis's as a value of ours. hiredis nests arrays at most 7 deep.
redisValue convert(const redisReply& r, std::string_view password) {
    redisValue v;
    switch (r.type) {
        case REDIS_REPLY_STRING:
            v.type = redisValue::kind::string;
            v.text.assign(r.str, r.len);
            break;
        case REDIS_REPLY_STATUS:
            v.type = redisValue::kind::status;
            v.text.assign(r.str, r.len);
            break;
        case REDIS_REPLY_ERROR:
            v.type = redisValue::kind::error;
            v.text = base::redactSecret(std::string_view(r.str, r.len), password);
            break;
        case REDIS_REPLY_INTEGER:
            v.type = redisValue::kind::integer;
            v.integer = r.integer;
            break;
        case REDIS_REPLY_ARRAY:
            v.type = redisValue::kind::array;
            v.elements.reserve(r.elements);
            for (std::size_t i = 0; i < r.elements; ++i)
                v.elements.push_back(convert(*r.element[i], password));
            break;
        default:
            v.type = redisValue::kind::nil;
    }
    return v;
}

}  // namespace

redisClient::redisClient(redisEndpoint endpoint, redisTimeouts timeouts)
    : endpoint_(std::move(endpoint)), timeouts_(timeouts), lookup_(endpoint_.host) {}

redisClient::~redisClient() {
    disconnect();
}

void redisClient::disconnect() {
    if (context_) redisFree(context_);
    context_ = nullptr;
}

redisFailure redisClient::failed(redisTrouble kind, std::string message) {
    disconnect();
    return redisFailure{kind, base::redactSecret(message, endpoint_.password)};
}

redisResult<void> redisClient::connect() {
    // hiredis would look the name up itself, without a bound; it gets numeric addresses.
    const auto deadline = steadyClock::now() + timeouts_.connect;
    auto addresses = lookup_.addresses(timeouts_.connect);
    if (!addresses) return failed(redisTrouble::unavailable, addresses.error().message);
    std::string refused;
    for (const std::string& address : *addresses) {
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - steadyClock::now());
        if (left.count() <= 0 && !refused.empty()) break;
        context_ = redisConnectWithTimeout(address.c_str(), endpoint_.port, toTimeval(left));
        if (!context_) return failed(redisTrouble::unavailable, "connect: out of memory");
        if (!context_->err) break;
        refused = context_->errstr;
        disconnect();
    }
    if (!context_) return failed(redisTrouble::unavailable, "connect: " + refused);
    context_->reader->fn = boundedReplies(*context_->reader->fn);
    arrayTooLarge_ = false;
    context_->reader->privdata = &arrayTooLarge_;
    // A peer that vanished without a word (a node gone, a cable pulled) is found by the next
    // call's timeout; keep-alive also finds it while the connection is idle.
    redisEnableKeepAlive(context_);

    std::vector<redisArgs> login;
    std::vector<std::string> names;
    if (!endpoint_.password.empty()) {
        login.push_back(endpoint_.user.empty()
                            ? redisArgs{"AUTH", endpoint_.password}
                            : redisArgs{"AUTH", endpoint_.user, endpoint_.password});
        names.push_back("AUTH");
    }
    if (endpoint_.database != 0) {
        login.push_back(redisArgs{"SELECT", std::to_string(endpoint_.database)});
        names.push_back("SELECT");
    }
    if (login.empty()) return {};
    bool closed = false;
    auto replies = roundTrip(login, closed);
    if (!replies) return replies.error();
    for (std::size_t i = 0; i < replies->size(); ++i) {
        if ((*replies)[i].isError())
            return failed(redisTrouble::refused, names[i] + ": " + (*replies)[i].text);
    }
    return {};
}

redisResult<std::vector<redisValue>> redisClient::run(std::span<const redisArgs> commands,
                                                      bool retryStale) {
    bool reused = connected();
    if (!reused) {
        if (auto connected = connect(); !connected) return connected.error();
    }
    bool closed = false;
    auto replies = roundTrip(commands, closed);
    if (replies || !retryStale || !reused || !closed) return replies;
    if (auto connected = connect(); !connected) return connected.error();
    return roundTrip(commands, closed);
}

redisResult<std::vector<redisValue>> redisClient::roundTrip(std::span<const redisArgs> commands,
                                                            bool& closedUnanswered) {
    const auto deadline = steadyClock::now() + timeouts_.command;
    for (const redisArgs& args : commands) {
        std::vector<const char*> argv;
        std::vector<std::size_t> lengths;
        for (const std::string& a : args) {
            argv.push_back(a.data());
            lengths.push_back(a.size());
        }
        if (redisAppendCommandArgv(context_, static_cast<int>(argv.size()), argv.data(),
                                   lengths.data()) != REDIS_OK)
            return failed(redisTrouble::unavailable, "send: out of memory");
    }

    // The socket's own timeouts are set to what is left of the deadline before each write
    // and read, so that a peer that trickles bytes cannot stretch the round trip either.
    auto remaining = [&] {
        return std::chrono::duration_cast<std::chrono::microseconds>(deadline - steadyClock::now());
    };
    bool answered = false;
    auto ioFailure = [&](const char* call) {
        int error = errno;
        if (context_->err == REDIS_ERR_IO && (error == EAGAIN || error == EWOULDBLOCK))
            return failed(redisTrouble::unavailable, timeoutText(timeouts_.command));
        closedUnanswered =
            !answered &&
            (context_->err == REDIS_ERR_EOF ||
             (context_->err == REDIS_ERR_IO && (error == ECONNRESET || error == EPIPE)));
        return failed(redisTrouble::unavailable,
                      std::string(call) + ": " + std::string(context_->errstr));
    };
    int done = 0;
    while (!done) {
        if (remaining().count() <= 0)
            return failed(redisTrouble::unavailable, timeoutText(timeouts_.command));
        redisSetTimeout(context_, toTimeval(remaining()));
        if (redisBufferWrite(context_, &done) != REDIS_OK) return ioFailure("write");
    }

    std::vector<redisValue> replies;
    replies.reserve(commands.size());
    std::size_t received = 0;
    while (replies.size() < commands.size()) {
        void* reply = nullptr;
        if (redisGetReplyFromReader(context_, &reply) != REDIS_OK) {
            if (arrayTooLarge_)
                return failed(redisTrouble::unavailable, "read: an array of more than " +
                                                             std::to_string(kMaxArrayElements) +
                                                             " elements");
            return ioFailure("read");
        }
        if (reply) {
            answered = true;
            replies.push_back(convert(*static_cast<redisReply*>(reply), endpoint_.password));
            freeReplyObject(reply);
            continue;
        }
        if (remaining().count() <= 0)
            return failed(redisTrouble::unavailable, timeoutText(timeouts_.command));
        redisSetTimeout(context_, toTimeval(remaining()));
        // Nothing is parsed between the two readings of the buffer's length, so their
        // difference is what this read added.
        std::size_t before = context_->reader->len;
        if (redisBufferRead(context_) != REDIS_OK) return ioFailure("read");
        received += context_->reader->len - before;
        if (received > kMaxReplyBytes)
            return failed(redisTrouble::unavailable,
                          "read: replies over " + std::to_string(kMaxReplyBytes) + " bytes");
    }
    return replies;
}

}  // namespace qstats::stats
