// A Redis server of the test's own on loopback, for the tests of the shared snapshots.
#include "support/redis_server.hpp"

#include <hiredis/hiredis.h>
#include <signal.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace qstats::testing {

namespace {

using namespace std::chrono_literals;

// Runs a redis-server process behind a password and talks to it through hiredis. The constructor
// writes the configuration and tries ports until launch() gets a PONG; after that process_ is null
// only while the server is stopped. The port and the configuration outlive stop(), so start()
// brings the server back at the same URL. Commands go through ask(), which opens a connection of
// its own every time, and replies are flattened to text: an array of "a" and 1 reads "a,1", and an
// error begins with "(error) ".
std::string replyText(const redisReply& r) {
    switch (r.type) {
        case REDIS_REPLY_STRING:
        case REDIS_REPLY_STATUS:
            return std::string(r.str, r.len);
        case REDIS_REPLY_ERROR:
            return "(error) " + std::string(r.str, r.len);
        case REDIS_REPLY_INTEGER:
            return std::to_string(r.integer);
        case REDIS_REPLY_ARRAY: {
            std::string text;
            for (std::size_t i = 0; i < r.elements; ++i)
                text += (i ? "," : "") + replyText(*r.element[i]);
            return text;
        }
        default:
            return "(nil)";
    }
}

// A reply to `args` on a new connection that logs in with `password` first; nothing when
// the server cannot be reached or does not answer within 2 s.
std::optional<std::string> ask(int port, const std::string& password,
                               const std::vector<std::string>& args) {
    redisContext* c = redisConnectWithTimeout("127.0.0.1", port, timeval{2, 0});
    // hiredis returns null when it cannot allocate a context, and otherwise a context with err
    // set, which must still be freed.
    if (!c || c->err) {
        if (c) redisFree(c);
        return std::nullopt;
    }
    // The limit given above covers only the connect; this one covers the commands.
    redisSetTimeout(c, timeval{2, 0});
    std::optional<std::string> text;
    auto* auth =
        static_cast<redisReply*>(redisCommand(c, "AUTH %b", password.data(), password.size()));
    // Only a missing reply ends it here. A refused login is a reply too, so `args` is still sent
    // and the server's error to it becomes the text.
    if (auth) {
        freeReplyObject(auth);
        // Passing lengths beside the pointers lets an argument hold spaces or NUL bytes. The
        // pointers borrow from `args`.
        std::vector<const char*> argv;
        std::vector<std::size_t> lengths;
        for (const std::string& a : args) {
            argv.push_back(a.data());
            lengths.push_back(a.size());
        }
        auto* reply = static_cast<redisReply*>(
            redisCommandArgv(c, int(argv.size()), argv.data(), lengths.data()));
        if (reply) {
            text = replyText(*reply);
            freeReplyObject(reply);
        }
    }
    redisFree(c);
    return text;
}

}  // namespace

// The server saves nothing to disk, so its data is gone after stop() and start(). The password
// stands between double quotes in the file and must not contain one itself.
redisServer::redisServer(std::string password) : password_(std::move(password)) {
    if (::access(QSTATS_REDIS_SERVER, X_OK) != 0)
        throw std::runtime_error("no redis-server at \"" QSTATS_REDIS_SERVER
                                 "\": bash scripts/deps.sh tests installs it");
    // In a file rather than on the command line, where every process could read it.
    dir_.write("redis.conf", "bind 127.0.0.1\nprotected-mode yes\nrequirepass \"" + password_ +
                                 "\"\nsave \"\"\nappendonly no\nloglevel warning\n"
                                 "logfile \"\"\ndaemonize no\n");
    // A port that was free may be taken before the server binds it: another one then.
    for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
        port_ = freePort();
        try {
            launch();
        } catch (const std::runtime_error&) {
            // A failed launch() leaves process_ null, so the loop picks another port; the fifth
            // failure goes to the caller.
            if (attempt == 4) throw;
        }
    }
}

redisServer::~redisServer() = default;

std::string redisServer::url(const std::string& password) const {
    return "redis://:" + password + "@127.0.0.1:" + std::to_string(port_);
}

void redisServer::launch() {
    // The port is given here and not in redis.conf, so one file serves every attempt.
    std::vector<std::string> args = {(dir_.path() / "redis.conf").string(), "--port",
                                     std::to_string(port_), "--dir", dir_.path().string()};
    childLimits limits;
    limits.dieWithParent = true;
    process_ = std::make_unique<serviceProcess>(
        QSTATS_REDIS_SERVER, std::map<std::string, std::string>{}, dir_.path(), limits, args);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        // A server that has exited, for instance because its port was taken, ends the wait without
        // using up the 10 s.
        if (process_->waitExit(0ms)) break;
        // PONG comes only once the password is accepted, so another server on this port with a
        // different password does not pass for this one.
        if (ask(port_, password_, {"PING"}) == "PONG") return;
        std::this_thread::sleep_for(20ms);
    }
    // Taken before reset() destroys the process object that it is read from.
    std::string said = process_->stdoutText() + process_->stderrText();
    process_.reset();
    throw std::runtime_error("redis-server did not start on port " + std::to_string(port_) + ": " +
                             said);
}

void redisServer::stop() {
    process_.reset();  // SIGKILL, and waits for it
}

void redisServer::start() {
    // Does nothing while a server is running. There is no second port to try here, so a failed
    // launch throws at once.
    if (!process_) launch();
}

void redisServer::pause() {
    // A stopped process keeps its port and connections, so clients wait for a reply instead of
    // being refused; command() throws after its 2 s limit.
    if (process_) process_->signal(SIGSTOP);
}

void redisServer::resume() {
    if (process_) process_->signal(SIGCONT);
}

// An error from the server is returned as text; only the lack of a reply throws.
std::string redisServer::command(const std::vector<std::string>& args) const {
    auto text = ask(port_, password_, args);
    if (!text)
        throw std::runtime_error("no reply from redis-server on port " + std::to_string(port_));
    return *text;
}

}  // namespace qstats::testing
