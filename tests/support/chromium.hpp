// Headless Chromium driven over its DevTools protocol, for the browser tests.
#pragma once

#include <sys/types.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <deque>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace qstats::testing {

// The Chromium to run: the QSTATS_CHROMIUM setting when it is set, else `chromium` or
// `chromium-browser` on PATH; nothing when there is none.
std::optional<std::filesystem::path> findChromium();

struct chromiumOptions {
    // The reader's language, given as --lang and as --accept-lang: Debian's package has
    // only the en-US interface, so in headless mode --lang alone does not reach the page.
    std::string language = "en-US";
    int width = 800;
    int height = 600;
};

// One headless Chromium with a fresh profile and one page, driven over
// --remote-debugging-pipe: commands in on descriptor 3 and replies and events out on 4, each
// a JSON text ended by a NUL byte. Commands go to the page unless sent with browserCall().
// Every wait is bounded; a command that fails or times out, or a browser that cannot start,
// throws std::runtime_error with what the browser logged. The process group is killed when
// the object goes. The test process ignores SIGPIPE from the first one on, so that writing
// to a browser that died fails instead. Test thread only.
class headlessChromium {
public:
    explicit headlessChromium(const std::filesystem::path& binary, chromiumOptions options = {});
    ~headlessChromium();
    headlessChromium(const headlessChromium&) = delete;
    headlessChromium& operator=(const headlessChromium&) = delete;

    // A command of a page domain (Page, Runtime, Network, Emulation, Fetch...) and its result.
    boost::json::object call(std::string_view method, boost::json::object params = {},
                             std::chrono::milliseconds limit = std::chrono::seconds(15));
    // A command of the browser (Browser, Target).
    boost::json::object browserCall(std::string_view method, boost::json::object params = {});

    // The value of a JavaScript expression in the page (awaited when it is a promise), as
    // JSON. Throws when the expression throws.
    boost::json::value evaluate(std::string_view expression);
    // Evaluates `condition` every 50 ms until it is true; false if it was not within `limit`.
    bool waitUntil(std::string_view condition, std::chrono::milliseconds limit);

    // The next event named one of `methods` not taken before (in order of arrival),
    // waiting up to `limit` for it.
    std::optional<boost::json::object> nextEvent(std::initializer_list<std::string_view> methods,
                                                 std::chrono::milliseconds limit);
    // Every event that has arrived so far, in order, taken or not.
    const std::vector<boost::json::object>& events() const { return history_; }
    // Reads what has arrived, without waiting.
    void poll();

    // Loads `url` and waits for its load event.
    void navigate(const std::string& url);
    // Writes a PNG of the page as it is shown now.
    void screenshot(const std::filesystem::path& file);
    // The window's state: "normal" or "minimized" (a minimized page is hidden).
    void setWindowState(std::string_view state);

    // Answers a request that the Fetch domain holds (its Fetch.requestPaused event) with
    // this status, these headers and this body, or fails it as a network error would.
    void fulfill(const boost::json::object& paused, int status,
                 const std::vector<std::pair<std::string, std::string>>& headers,
                 std::string_view body);
    void failRequest(const boost::json::object& paused, std::string_view reason = "Failed");

    std::string log() const;  // what the browser wrote to standard output and error

private:
    // Finds the first tab and opens a session with it.
    void attach();
    // Closes the browser, or kills it, and reaps it.
    void stop();
    boost::json::object send(std::string_view method, boost::json::object params, bool toPage,
                             std::chrono::milliseconds limit);
    // Reads one message into the queues, waiting until `deadline`; false when none came.
    bool receive(std::chrono::steady_clock::time_point deadline);

    tempDir profile_;
    pid_t pid_ = -1;
    int toBrowser_ = -1;
    int fromBrowser_ = -1;
    std::string pending_;
    std::int64_t lastId_ = 0;
    std::string sessionId_;
    std::string targetId_;
    std::vector<boost::json::object> replies_;
    std::vector<boost::json::object> history_;
    std::deque<boost::json::object> untaken_;
};

}  // namespace qstats::testing
