// Headless Chromium driven over its DevTools protocol, for the browser tests.
#include "support/chromium.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// Starts a headless browser as a child process and exchanges NUL-terminated JSON messages with it
// over two pipes. The constructor forks, and attach() then finds a page and opens a session on it.
// From then on call() addresses the page and browserCall() the browser, both through send(), which
// writes a command and runs receive() until the reply with its id turns up. Replies and events
// share one pipe, so receive() sorts them into queues that send() and nextEvent() search before
// they read more. No thread reads in the background: messages are taken in only while one of these
// methods runs.
extern char** environ;

namespace qstats::testing {

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// Base64, the protocol's form of binary data (screenshots, bodies of answered requests).
std::string fromBase64(std::string_view text) {
    auto digit = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        int d = digit(c);
        if (d < 0) continue;  // padding
        // Old bits are never masked off: they leave at the top of the unsigned, and only the low
        // `count` bits matter. For "TQ==" the digits 19 and 16 give 12 bits; the upper 8 are 0x4D,
        // 'M', and the 4 left over are dropped.
        bits = (bits << 6) | unsigned(d);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(char((bits >> count) & 0xff));
        }
    }
    return out;
}

std::string toBase64(std::string_view bytes) {
    static constexpr char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    // Read as unsigned char, since a negative char would spread its sign over the bits already
    // gathered.
    for (unsigned char c : bytes) {
        bits = (bits << 8) | c;
        count += 8;
        while (count >= 6) {
            count -= 6;
            out.push_back(kDigits[(bits >> count) & 63]);
        }
    }
    // One byte left over leaves 2 bits, two bytes leave 4; zeros fill them up to a digit. 'M'
    // (0x4D) gives 19, 'T', then the bits 01 become 010000, 'Q', and the padding makes it "TQ==".
    if (count > 0) out.push_back(kDigits[(bits << (6 - count)) & 63]);
    while (out.size() % 4 != 0) out.push_back('=');
    return out;
}

// The second test is needed because X_OK also holds for a directory that may be searched.
bool executable(const std::filesystem::path& file) {
    return ::access(file.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(file);
}

// A descriptor moved above the ones the child needs (0 to 4), close-on-exec.
int highDescriptor(int fd) {
    // A pipe end that already sat at 3 or 4 would otherwise be overwritten by the child's dup2
    // calls before its own turn came.
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    ::close(fd);
    if (moved < 0) throw std::runtime_error("fcntl F_DUPFD_CLOEXEC failed");
    return moved;
}

}  // namespace

// The environment variable wins and is returned unchecked; set but empty, it counts as unset.
// Otherwise the first PATH directory with either name decides, "chromium" before
// "chromium-browser" within a directory.
std::optional<std::filesystem::path> findChromium() {
    if (const char* set = std::getenv("QSTATS_CHROMIUM"); set && *set) return set;
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
        std::size_t colon = dirs.find(':');
        std::filesystem::path dir(std::string(dirs.substr(0, colon)));
        // Without a further colon this was the last directory, and the empty view ends the loop.
        // "/a::/b" gives "/a", an empty entry that is skipped, and "/b".
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
        if (dir.empty()) continue;
        for (const char* name : {"chromium", "chromium-browser"})
            if (executable(dir / name)) return dir / name;
    }
    return std::nullopt;
}

// Returns only once a page is attached. A binary that cannot be executed is not noticed at the
// fork: the child exits with 127, its pipe ends close, and attach() throws on the dead pipe.
headlessChromium::headlessChromium(const std::filesystem::path& binary, chromiumOptions options) {
    // A write to a browser that has died must fail, not kill the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);

    // With --remote-debugging-pipe the browser reads commands from descriptor 3 and writes replies
    // and events to 4, which is where the child puts the pipe ends.
    std::vector<std::string> args = {
        binary.string(),
        "--headless",
        "--remote-debugging-pipe",
        "--user-data-dir=" + (profile_.path() / "profile").string(),
        // None of Chromium's own traffic (updates, sync, QUIC probes): no outside network
        // is reachable from a test, and the attempts stall or fail the run.
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        // Containers often have a small /dev/shm, which Chromium fills and then crashes.
        "--disable-dev-shm-usage",
        "--hide-scrollbars",
        "--mute-audio",
        "--lang=" + options.language,
        "--accept-lang=" + options.language,
        "--window-size=" + std::to_string(options.width) + "," + std::to_string(options.height),
    };
    // Chromium's sandbox refuses to run as root; elsewhere it stays on.
    if (::geteuid() == 0) args.push_back("--no-sandbox");
    args.push_back("about:blank");

    // Its own HOME, so that nothing of the user's (or another run's) profile is read.
    std::filesystem::create_directories(profile_.path() / "home");
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "HOME=", 5) != 0) envText.emplace_back(*e);
    envText.push_back("HOME=" + (profile_.path() / "home").string());

    // Worked out before the fork: the child only makes system calls.
    std::vector<char*> argv;
    // argv and envp point into the strings of args and envText, so neither vector may change from
    // here to the execve.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string logPath = (profile_.path() / "browser.log").string();

    // `commands` runs from the test to the browser, `replies` back; in each, [0] is the reading
    // end and [1] the writing end.
    int commands[2];
    int replies[2];
    if (::pipe(commands) != 0 || ::pipe(replies) != 0) throw std::runtime_error("pipe failed");
    for (int* fd : {&commands[0], &commands[1], &replies[0], &replies[1]})
        *fd = highDescriptor(*fd);

    pid_ = ::fork();
    if (pid_ < 0) {
        for (int fd : {commands[0], commands[1], replies[0], replies[1]}) ::close(fd);
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        // A group of its own, so that its helper processes go with it.
        ::setpgid(0, 0);
        // Either file may itself open as 3 or 4, so both are copied onto 0 to 2 before the pipe
        // ends take those numbers. The copies dup2 makes are not close-on-exec and survive the
        // execve.
        int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int null = ::open("/dev/null", O_RDONLY);
        // _exit rather than exit: the child must not run the test program's exit handlers or flush
        // its copied output buffers.
        if (log < 0 || null < 0) ::_exit(127);
        ::dup2(null, STDIN_FILENO);
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
        ::dup2(commands[0], 3);
        ::dup2(replies[1], 4);
        // Nothing else of the test (its listening sockets, say) goes with the browser.
        ::close_range(5, ~0U, 0);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::setpgid(pid_, pid_);  // also here, so that it holds before the destructor may need it
    ::close(commands[0]);
    ::close(replies[1]);
    // The child's ends had to be closed here first: while this process held a writing end of
    // `replies`, reading would never report the end of file when the browser dies.
    toBrowser_ = commands[1];
    fromBrowser_ = replies[0];
    try {
        attach();
    } catch (...) {
        // No destructor runs for an object whose constructor throws.
        stop();
        throw;
    }
}

// Sets targetId_ and then sessionId_; call() needs the session, so the domains are enabled last.
void headlessChromium::attach() {
    // The first tab appears a moment after start-up.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (targetId_.empty()) {
        json::object targets = browserCall("Target.getTargets");
        for (const auto& info : targets["targetInfos"].as_array())
            if (info.at("type").as_string() == "page") {
                targetId_ = std::string(info.at("targetId").as_string());
                break;
            }
        if (targetId_.empty() && std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the browser opened no page: " + log());
        if (targetId_.empty()) std::this_thread::sleep_for(50ms);
    }
    // Flattened, the session's messages travel as ordinary ones on the same pipe, marked with a
    // top-level sessionId, which is the form send() writes.
    json::object attached =
        browserCall("Target.attachToTarget", {{"targetId", targetId_}, {"flatten", true}});
    sessionId_ = std::string(attached["sessionId"].as_string());
    // A domain sends its events only once enabled; navigate() depends on Page for the load event.
    for (const char* domain : {"Page.enable", "Runtime.enable", "Network.enable"}) call(domain);
}

headlessChromium::~headlessChromium() {
    stop();
}

// The order matters: ask, close the pipes, wait for the exit, kill the group, and only then reap.
void headlessChromium::stop() {
    // Asked to close first, so that it leaves its profile in order; killed if it does not.
    try {
        if (toBrowser_ >= 0) send("Browser.close", {}, false, 2s);
    } catch (const std::exception&) {
        // Gone already, or too slow: the kill below ends it.
    }
    ::close(toBrowser_);
    ::close(fromBrowser_);
    // Waited for without reaping it: while it is a zombie its id, which is also its
    // group's, cannot be reused, so the group kill below reaches only its own helpers
    // (renderer, zygote) that outlived it.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        // waitid also returns 0 when the child is still running; a si_pid left at 0 tells that
        // case from an exit.
        siginfo_t info{};
        if (::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) break;
        if (info.si_pid != 0 || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(20ms);
    }
    ::kill(-pid_, SIGKILL);
    // Reaping frees the process id, so it comes after the group kill that still needs it.
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

json::object headlessChromium::call(std::string_view method, json::object params,
                                    std::chrono::milliseconds limit) {
    return send(method, std::move(params), true, limit);
}

json::object headlessChromium::browserCall(std::string_view method, json::object params) {
    return send(method, std::move(params), false, 15s);
}

// Blocks until the reply to this very command is in, and returns its "result". Throws if the
// browser is gone, answers with an error or stays silent past the limit. A reply that comes after
// its call gave up stays in replies_ and matches nothing, as ids are not used twice.
json::object headlessChromium::send(std::string_view method, json::object params, bool toPage,
                                    std::chrono::milliseconds limit) {
    const std::int64_t id = ++lastId_;
    json::object message{{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (toPage) message["sessionId"] = sessionId_;
    std::string bytes = json::serialize(message);
    // The NUL ends the message; it cannot occur inside, because JSON text escapes control
    // characters.
    bytes.push_back('\0');
    for (std::string_view left = bytes; !left.empty();) {
        // A pipe may take only part of a long message, so the loop goes on with what is left.
        ssize_t n = ::write(toBrowser_, left.data(), left.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            throw std::runtime_error(std::string(method) + ": the browser is gone: " + log());
        left.remove_prefix(std::size_t(n));
    }
    // The limit counts from the end of the write.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (auto it = replies_.begin(); it != replies_.end(); ++it) {
            if ((*it)["id"].to_number<std::int64_t>() != id) continue;
            json::object reply = std::move(*it);
            replies_.erase(it);
            if (auto* error = reply.if_contains("error"))
                throw std::runtime_error(std::string(method) + ": " + json::serialize(*error));
            return std::move(reply["result"].as_object());
        }
        if (!receive(deadline))
            throw std::runtime_error(std::string(method) + ": no reply in time: " + log());
    }
}

// Takes in one message and returns true, or false if none was complete by the deadline. Messages
// already buffered are served before the clock is looked at, so a deadline of now still works.
// Throws when the browser has closed its end.
bool headlessChromium::receive(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (std::size_t end = pending_.find('\0'); end != std::string::npos) {
            json::object message =
                json::parse(std::string_view(pending_).substr(0, end)).as_object();
            // Erased only after parsing, which reads straight from pending_. Bytes of later
            // messages stay for the next call.
            pending_.erase(0, end + 1);
            if (message.contains("id")) {
                replies_.push_back(std::move(message));
            } else {
                // history_ keeps every event, while untaken_ loses those that nextEvent() hands
                // out or navigate() discards.
                history_.push_back(message);
                untaken_.push_back(std::move(message));
            }
            return true;
        }
        // Worked out anew on each pass, so that interrupted or partial reads do not extend the
        // wait. A time already past is raised to 0, because poll takes a negative timeout as no
        // limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fromBrowser_, POLLIN, 0};
        int ready = ::poll(&p, 1, int(std::max<std::int64_t>(0, left.count())));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char buffer[64 * 1024];
        // One read may bring several messages or just a piece of a large one, such as a
        // screenshot; pending_ joins the pieces.
        ssize_t n = ::read(fromBrowser_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("the browser closed its pipe: " + log());
        pending_.append(buffer, std::size_t(n));
    }
}

// Takes in whatever has arrived, without waiting for more. An incomplete message stays in
// pending_.
void headlessChromium::poll() {
    while (receive(std::chrono::steady_clock::now())) {
    }
}

// Gives the oldest untaken event with one of these names, including one that arrived before the
// call. Events passed over keep their place for later calls.
std::optional<json::object> headlessChromium::nextEvent(
    std::initializer_list<std::string_view> methods, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (auto it = untaken_.begin(); it != untaken_.end(); ++it) {
            std::string_view name = (*it)["method"].as_string();
            if (std::find(methods.begin(), methods.end(), name) == methods.end()) continue;
            json::object event = std::move(*it);
            untaken_.erase(it);
            return event;
        }
        if (!receive(deadline)) return std::nullopt;
    }
}

// A promise is awaited and its settled value returned. A result without a "value", as for
// undefined, comes back as null, just like a real null.
json::value headlessChromium::evaluate(std::string_view expression) {
    json::object result =
        call("Runtime.evaluate",
             {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
    if (auto* thrown = result.if_contains("exceptionDetails"))
        throw std::runtime_error("the page threw: " + json::serialize(*thrown));
    json::object& value = result["result"].as_object();
    return value.contains("value") ? value["value"] : json::value();
}

bool headlessChromium::waitUntil(std::string_view condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Boolean() turns any truthy or falsy result into a real bool, which as_bool() below requires.
    // The condition has to be an expression, not a statement.
    const std::string test = "Boolean(" + std::string(condition) + ")";
    for (;;) {
        if (evaluate(test).as_bool()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Serves as the pause between tries: at most 50 ms, less if a message comes in, which is
        // queued as usual.
        receive(std::chrono::steady_clock::now() + 50ms);
    }
}

void headlessChromium::navigate(const std::string& url) {
    // A load event left from an earlier page would pass for this one's. It has to go before the
    // command is sent, since the new event may arrive while call() still waits for its reply.
    std::erase_if(untaken_,
                  [](json::object& e) { return e["method"].as_string() == "Page.loadEventFired"; });
    json::object started = call("Page.navigate", {{"url", url}});
    // A failed load is still a successful reply to the command, so send() does not throw for it.
    if (auto* error = started.if_contains("errorText"))
        throw std::runtime_error("cannot load " + url + ": " + json::serialize(*error));
    if (!nextEvent({"Page.loadEventFired"}, 15s))
        throw std::runtime_error(url + " did not finish loading: " + log());
}

void headlessChromium::screenshot(const std::filesystem::path& file) {
    json::object shot = call("Page.captureScreenshot", {{"format", "png"}});
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << fromBase64(shot["data"].as_string());
    // The stream reports failure only through its state, and buffered bytes may fail as late as
    // the flush.
    if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

void headlessChromium::setWindowState(std::string_view state) {
    json::object window = browserCall("Browser.getWindowForTarget", {{"targetId", targetId_}});
    browserCall("Browser.setWindowBounds",
                {{"windowId", window["windowId"]}, {"bounds", {{"windowState", state}}}});
}

// `paused` is the whole event of a request held by the Fetch domain, as nextEvent() returns it.
// attach() does not enable that domain, so the caller has to.
void headlessChromium::fulfill(const json::object& paused, int status,
                               const std::vector<std::pair<std::string, std::string>>& headers,
                               std::string_view body) {
    // An array of pairs keeps the headers' order and allows repeated names.
    json::array fields;
    for (const auto& [name, value] : headers) fields.push_back({{"name", name}, {"value", value}});
    call("Fetch.fulfillRequest", {{"requestId", paused.at("params").at("requestId")},
                                  {"responseCode", status},
                                  {"responseHeaders", std::move(fields)},
                                  {"body", toBase64(body)}});
}

// The counterpart of fulfill() for a held request: the page sees a network error. The reason is
// one of the protocol's own names, such as ConnectionRefused.
void headlessChromium::failRequest(const json::object& paused, std::string_view reason) {
    call("Fetch.failRequest",
         {{"requestId", paused.at("params").at("requestId")}, {"errorReason", reason}});
}

// Reads the file afresh on each call, so it works while the browser runs; if the file cannot be
// opened the result is empty.
std::string headlessChromium::log() const {
    std::ifstream in(profile_.path() / "browser.log", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // The end is what matters, after pages of complaints about the missing session bus.
    constexpr std::size_t kTail = 4096;
    std::string all = text.str();
    // Of 5000 bytes the first 904 are dropped and "..." marks the cut.
    return all.size() > kTail ? "..." + all.substr(all.size() - kTail) : all;
}

}  // namespace qstats::testing
