// Fuzz target for the connection's protocol core: any bytes, in any split, give well-formed
// replies, the same whether a thread's kept whole replies make them or they are made afresh,
// and the session never keeps more of a request than its limits allow.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "httpd/reply.hpp"
#include "httpd/router.hpp"
#include "httpd/session.hpp"
#include "require.hpp"

namespace {

using namespace qstats::httpd;

using qstats::fuzzing::require;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// A parked reply that writes a plain-text error once it is back.
class lateReply final : public waitingReply {
    void wait(resumer) override {}
    void writeReply(replyWriter& w) override { replyError(w, 500, "late"); }
};

// Routes like the service's: a fixed reply, a reply built per request, a parked reply.
const routeTable& fuzzRouter() {
    static const routeTable router = [] {
        static const fixedHead head(200, {{"Content-Type", "application/json"}});
        routeTable r;
        r.handle("/health", [](replyWriter& w, const requestView&) { w.writeFixed(head, "{}"); });
        r.handle("/echo", [](replyWriter& w, const requestView& q) {
            w.setHeader("Content-Type", "text/plain");
            w.write(q.target);
        });
        r.handle("/slow",
                 [](replyWriter& w, const requestView&) { w.park(std::make_unique<lateReply>()); });
        return r;
    }();
    return router;
}

// One reply: "HTTP/1.x NNN reason", "Name: value" lines, a blank line, and a body as long
// as Content-Length says (none for HEAD, which only an input naming HEAD can ask for).
void checkReply(std::string_view reply, bool mayBeHead) {
    std::size_t end = reply.find("\r\n\r\n");
    require(end != std::string_view::npos, "no end of header block", reply);
    std::string_view head = reply.substr(0, end + 2);
    std::string_view body = reply.substr(end + 4);

    std::size_t lineEnd = head.find("\r\n");
    std::string_view status = head.substr(0, lineEnd);
    require(
        status.size() > 13 && (status.starts_with("HTTP/1.1 ") || status.starts_with("HTTP/1.0 ")),
        "bad status line", reply);
    require(isDigit(status[9]) && isDigit(status[10]) && isDigit(status[11]) && status[12] == ' ',
            "bad status code", reply);

    std::string_view length;
    int lengths = 0;
    for (std::size_t at = lineEnd + 2; at < head.size();) {
        std::size_t next = head.find("\r\n", at);
        std::string_view line = head.substr(at, next - at);
        std::size_t colon = line.find(": ");
        require(colon != std::string_view::npos && colon > 0, "bad header line", reply);
        if (line.substr(0, colon) == "Content-Length") {
            length = line.substr(colon + 2);
            ++lengths;
        }
        at = next + 2;
    }
    require(lengths == 1, "not exactly one Content-Length", reply);
    require(length == std::to_string(body.size()) || (mayBeHead && body.empty()),
            "Content-Length is not the body's length", reply);
}

// Limits small enough for inputs of a few KiB to run past them.
constexpr sessionLimits kLimits{.header = 512, .discard = 128};

// What the session holds between calls: never more than the larger limit and the read in
// hand (an unfinished header, chunk-size line or trailer that the parser takes only whole).
void checkKept(const sessionCore& session, std::size_t lastRead) {
    require(session.stashedForTest() <= std::max(kLimits.header, kLimits.discard) + lastRead,
            "the session keeps more than its limits allow");
}

}  // namespace

// The first byte picks how the rest is cut into reads, as a socket might deliver it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t chunk = 1 + data[0] % 64;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    bool mayBeHead = input.find("HEAD") != std::string_view::npos;

    // The second session gets the same input and makes each reply with a wireReply of its
    // own, where the first one's serves every reply (as a thread's does) and keeps recent
    // fixed replies whole: both must send the same bytes, whatever the Date.
    threadRouter routes(fuzzRouter());
    const sessionShared shared{.router = routes, .limits = kLimits};
    sessionCore session(shared);
    sessionCore fresh(shared);
    wireReply thread;
    int writes = 0;
    std::size_t lastRead = 0;
    std::size_t at = 0;
    bool ended = false;
    // Every step consumes input, sends a reply or ends; the bound only guards the harness.
    for (int steps = 0; steps < 100000; ++steps) {
        const std::string_view date =
            writes / 3 % 2 ? "Sat, 02 Jan 2027 10:00:01 GMT" : "Sat, 02 Jan 2027 10:00:00 GMT";
        thread.clear();
        sessionCore::action step = session.next(thread, date);
        std::string out = thread.head + std::string(thread.body);
        wireReply own;
        require(fresh.next(own, date) == step, "a kept reply changed the session's steps");
        require(own.head + std::string(own.body) == out, "a kept reply is not the one made now",
                out);
        if (step == sessionCore::action::read) {
            require(!ended, "asked to read after the end of input");
            if (at >= input.size()) {
                session.endOfInput();
                fresh.endOfInput();
                ended = true;
                continue;
            }
            std::string_view piece = input.substr(at, chunk);
            at += piece.size();
            session.feed(piece);
            fresh.feed(piece);
            lastRead = piece.size();
        } else if (step == sessionCore::action::write) {
            checkReply(out, mayBeHead);
            ++writes;
        } else if (step == sessionCore::action::park) {
            require(session.parked() != nullptr, "parked without a waiting reply");
        } else {
            return 0;  // close or linger: the connection is over
        }
        checkKept(session, lastRead);
    }
    require(false, "the session neither ended nor stopped asking");
    return 0;
}
