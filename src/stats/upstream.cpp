// One HTTPS exchange with the upstream API, over libcurl.
#include "stats/upstream.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "base/environment.hpp"
#include "base/quote.hpp"
#include "base/redact.hpp"
#include "stats/kept_connection.hpp"
#include "stats/upstream_connect.hpp"
#include "stats/upstream_hop.hpp"

#ifndef QSTATS_VERSION
#define QSTATS_VERSION "unknown"
#endif

namespace qstats::stats {

namespace {

constexpr const char* kUserAgent = "quorbex-stats/" QSTATS_VERSION;
constexpr std::string_view kKeyHeader = "Api-Key: ";
constexpr int kMaxRedirects = 10;
// The longest one wait for the sockets lasts; libcurl shortens it to its own next deadline
// (the exchange's limit among them), so this only bounds a wait that nothing would end.
constexpr int kMaxPollMs = 1000;

void initCurlOnce() {
    static std::once_flag once;
    // A failure here shows as curl_easy_init returning nothing, which get() reports.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string getPrefix(std::string_view url) {
    return "Get " + base::quoted(url) + ": ";
}

// libcurl treats a custom header with a blank value as "remove this header" (space, tab,
// VT, FF and line breaks count as blank there), so such a key needs another way out.
bool isBlankForCurl(std::string_view key) {
    return key.find_first_not_of(" \t\v\f") == std::string_view::npos;
}

// What a callback hands the hop, with nothing thrown back into libcurl: an exception there
// would unwind through C frames and leave the easy handle in the multi handle, where every
// later exchange would fail to add it. Returning 0 aborts the transfer, and libcurl closes
// its connection.
template <class Take>
std::size_t takeOrAbandon(void* user, std::size_t length, Take take) noexcept {
    upstreamHop& hop = *static_cast<upstreamHop*>(user);
    try {
        return take(hop) ? length : 0;
    } catch (const std::bad_alloc&) {
        hop.abandon("out of memory");
    } catch (...) {
        hop.abandon("the reply's reader failed");
    }
    return 0;
}

// A line the hop refuses aborts the transfer, and libcurl closes the connection with it.
std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* user) {
    const std::size_t length = size * count;
    return takeOrAbandon(user, length, [&](upstreamHop& hop) {
        return hop.takeHeaderLine({data, length});
    });
}

// Bytes the sink no longer wants are taken and dropped, not refused: refusing them would
// abort the transfer, and libcurl closes the connection of an aborted transfer. That is what
// a body whose framing the hop refuses gets.
std::size_t onBodyBytes(char* data, std::size_t size, std::size_t count, void* user) {
    const std::size_t length = size * count;
    return takeOrAbandon(user, length, [&](upstreamHop& hop) {
        return hop.takeBody({data, length});
    });
}

CURLM* newMulti() {
    CURLM* multi = curl_multi_init();
    // One upstream, one exchange at a time: one connection is all there is to keep.
    if (multi) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
    return multi;
}

// Owns a header list for the time libcurl refers to it.
struct headerList {
    curl_slist* list = nullptr;
    ~headerList() { curl_slist_free_all(list); }
};

// Adds "Api-Key: <apiKey>" to `headers` and sets the User-Agent; false when out of memory.
bool setKeyHeader(CURL* curl, std::string_view apiKey, headerList& headers) {
    std::string keyLine = std::string(kKeyHeader) + std::string(apiKey);
    if (isBlankForCurl(apiKey)) {
        // libcurl writes each entry followed by CR LF, unchanged, so a blank key rides
        // on the User-Agent line, where its bytes still reach the wire as they are.
        keyLine = std::string("User-Agent: ") + kUserAgent + "\r\n" + keyLine;
        curl_easy_setopt(curl, CURLOPT_USERAGENT, nullptr);
    } else {
        curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
    }
    headers.list = curl_slist_append(nullptr, keyLine.c_str());
    return headers.list != nullptr;
}

// What is left of the exchange's time, at least 1 ms (0 would mean no limit to libcurl).
long millisecondsLeft(std::chrono::steady_clock::time_point deadline) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max<long>(1, left.count());
}

// Where the redirect that the last hop on `curl` answered leads, if it may be followed:
// to the origin the exchange started at, and after fewer than kMaxRedirects redirects.
base::fallible<std::string> redirectTarget(CURL* curl, std::string_view start,
                                           const std::string& url, int redirects) {
    char* next = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &next);
    if (!next) return base::fail(getPrefix(url) + "redirect without a usable Location");
    std::string target = next;
    if (!sameHttpsOrigin(start, target)) {
        return base::fail(getPrefix(url) + "redirect to " + base::quoted(target) +
                          " refused: not the same https host and port");
    }
    if (redirects == kMaxRedirects)
        return base::fail(getPrefix(url) + "stopped after " + std::to_string(kMaxRedirects) +
                          " redirects");
    return target;
}

// The proxy settings that libcurl may read from the environment. It quotes one it cannot
// use in its error text as it stands, user information included.
std::vector<std::string> proxySettings() {
    std::vector<std::string> settings;
    for (const char* name :
         {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
        if (std::string value = base::environmentValue(name); !value.empty())
            settings.push_back(std::move(value));
    }
    return settings;
}

}  // namespace

// The transfer runs on a multi handle of our own rather than through curl_easy_perform, so
// that it can be let go unfinished: once the sink has what it wants, libcurl finishes the
// transfer only if what has already arrived completes it (the rest of a length-framed body,
// the last chunk), and the connection then stays for the next exchange. A transfer that would
// need more bytes is removed unfinished, and libcurl 7.88 closes its connection (its verbose
// log says "Closing connection"), as it did when the write callback refused the bytes; the
// next exchange connects again. Against the test upstream on an idle machine an exchange
// over a new connection took 2.3-2.6 ms (median of 20), over the kept one 0.12-0.24 ms; on a
// real network the difference is a round trip and a TLS handshake more.
//
// What the client holds between exchanges: its libcurl handles, what it knows of the kept
// connection, and the hooks on how the transfers connect.
struct upstreamClient::clientState {
    CURL* curl = nullptr;
    CURLM* multi = nullptr;  // holds the kept connection between exchanges
    std::chrono::nanoseconds timeout;
    char errorText[CURL_ERROR_SIZE] = {};
    std::vector<std::string> proxies;  // as libcurl reads them, for redacting its texts

    keptConnection kept;  // what the multi handle's pool holds
    connectChecks checks;
    bool checksInstalled = false;

    ~clientState() {
        // The easy handle is never left in the multi handle, so the order is free.
        if (curl) curl_easy_cleanup(curl);
        if (multi) curl_multi_cleanup(multi);
    }

    // CURLOPT_PREREQFUNCTION: called once the transfer has its connection, new or reused,
    // and before the request goes out. libcurl tells the TLS layer only while a transfer
    // holds the connection.
    static int onConnectionReady(void* user, char*, char*, int, int port) {
        clientState& e = *static_cast<clientState*>(user);
        curl_tlssessioninfo* info = nullptr;
        SSL* tls = nullptr;
        if (curl_easy_getinfo(e.curl, CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK && info &&
            info->backend == CURLSSLBACKEND_OPENSSL)
            tls = static_cast<SSL*>(info->internals);
        e.kept.transferConnected(port, tls);
        return CURL_PREREQFUNC_OK;
    }

    // One request on the handle; `h` tells what came back. CURLE_OK also when the sink
    // ended the exchange before the transfer was done.
    CURLcode perform(const std::string& url, curl_slist* headers, long timeoutMs, upstreamHop& h) {
        errorText[0] = '\0';
        checks.transferStarts();
        if (!kept.idle()) dropKeptConnection();
        if (!multi) return multiFailure("curl_multi_init", CURLM_OUT_OF_MEMORY);
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &h);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &h);
        CURLcode code = CURLE_OUT_OF_MEMORY;
        if (CURLMcode added = curl_multi_add_handle(multi, curl); added != CURLM_OK) {
            multiFailure("curl_multi_add_handle", added);
        } else {
            bool done = false;
            code = run(h, done);
            // Asked while the handle is in the multi handle, whose pool libcurl looks in. A
            // transfer let go unfinished, or ended in error, leaves no connection.
            curl_socket_t socket = CURL_SOCKET_BAD;
            if (done && code == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &socket);
            const bool keep = kept.transferEnded(socket) && !h.overran();
            curl_multi_remove_handle(multi, curl);
            if (!keep) dropKeptConnection();
        }
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
        return code;
    }

    // Drives the transfer until it is done (`done`), or until the sink has ended it and one
    // more turn, which waits for nothing, has taken in what had already arrived.
    CURLcode run(const upstreamHop& h, bool& done) {
        for (bool lastTurn = false;; lastTurn = h.stopped()) {
            int running = 0;
            if (CURLMcode m = curl_multi_perform(multi, &running); m != CURLM_OK)
                return multiFailure("curl_multi_perform", m);
            int queued = 0;
            for (CURLMsg* msg; (msg = curl_multi_info_read(multi, &queued));) {
                if (msg->msg == CURLMSG_DONE) {
                    done = true;
                    return msg->data.result;
                }
            }
            if (lastTurn) return CURLE_OK;
            if (h.stopped()) continue;
            if (CURLMcode m = curl_multi_poll(multi, nullptr, 0, kMaxPollMs, nullptr);
                m != CURLM_OK)
                return multiFailure("curl_multi_poll", m);
        }
    }

    // libcurl 7.88 has no call that closes one idle connection: the pool goes whole, with the
    // multi handle that holds it, and the next transfer connects anew. CURLOPT_FRESH_CONNECT
    // on the next transfer would leave the old connection in the pool until the new one came
    // back to it, and there for good when the new one failed, waiting to be reused.
    void dropKeptConnection() {
        kept.forget();
        if (multi) curl_multi_cleanup(multi);
        multi = newMulti();
    }

    // The multi interface's own failures (out of memory, mostly) have no CURLcode: their
    // text goes where the transfer's would, and the code returned only says "failed".
    CURLcode multiFailure(const char* call, CURLMcode code) {
        std::snprintf(errorText, sizeof errorText, "%s: %s", call, curl_multi_strerror(code));
        return CURLE_OUT_OF_MEMORY;
    }

    // libcurl's text for a failed request. While a response header is read, libcurl refuses
    // a line of it over CURL_MAX_HTTP_HEADER with CURLE_OUT_OF_MEMORY and no text of its
    // own, which would send an operator looking for memory trouble.
    std::string cause(CURLcode code, bool readingHeader) const {
        if (code == CURLE_OUT_OF_MEMORY && readingHeader && !errorText[0])
            return "response header line too large (over " + std::to_string(CURL_MAX_HTTP_HEADER) +
                   " bytes)";
        return checks.cause(curl, code, errorText[0] ? errorText : curl_easy_strerror(code));
    }

    // How the exchange ends after a hop that is no redirect to follow: success once the
    // sink had what it wanted or the body ended; otherwise the failure, named after `url`
    // unless the sink had the head already.
    base::fallible<void> outcome(const upstreamHop& h, CURLcode code,
                                 const std::string& url) const {
        // What the transfer did after the sink had its fill is none of the sink's business.
        if (h.stopped()) return {};
        if (h.abandoned())
            return base::fail(h.headDelivered() ? std::string(h.abandoned())
                                                : getPrefix(url) + h.abandoned());
        // A reply refused for its head is no response: the sink has seen nothing of it.
        if (h.refusal())
            return base::fail(h.headDelivered() ? *h.refusal() : getPrefix(url) + *h.refusal());
        if (code != CURLE_OK) {
            // A response header is being read once the request has gone out.
            long sent = 0;
            curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &sent);
            const std::string text = cause(code, sent > 0 && !h.headDone());
            return base::fail(h.headDelivered() ? text : getPrefix(url) + text);
        }
        if (!h.headDelivered()) return base::fail(getPrefix(url) + "no response header");
        return {};
    }
};

trustedRoots upstreamTrustedRoots() {
    initCurlOnce();
    rootPlaces builtIn;
    if (CURL* curl = curl_easy_init()) {
        char* file = nullptr;
        char* dir = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_CAINFO, &file) == CURLE_OK && file)
            builtIn.file = file;
        if (curl_easy_getinfo(curl, CURLINFO_CAPATH, &dir) == CURLE_OK && dir) builtIn.dir = dir;
        curl_easy_cleanup(curl);
    }
    return findTrustedRoots(builtIn, base::environmentValue("SSL_CERT_FILE"),
                            base::environmentValue("SSL_CERT_DIR"));
}

upstreamClient::upstreamClient(std::chrono::nanoseconds timeout)
    : impl_(std::make_unique<clientState>()) {
    initCurlOnce();
    impl_->timeout = timeout;
    impl_->proxies = proxySettings();
    CURL* curl = impl_->curl = curl_easy_init();
    impl_->multi = newMulti();
    if (!curl || !impl_->multi) return;

    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // the service is multi-threaded
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, impl_->errorText);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    // HTTP/1.1 only, never HTTP/2 by ALPN: the reading of the reply (its framing, the bytes
    // left after it on a kept connection) is HTTP/1.1's, and one exchange every 10 s gains
    // nothing from streams.
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    // A chunked body comes to the hop as it travelled, for its strict reader; libcurl still
    // follows the framing itself to find the body's end, and the hop refuses whatever the two
    // could read differently.
    curl_easy_setopt(curl, CURLOPT_HTTP_TRANSFER_DECODING, 0L);
    // get() follows redirects itself, so that none carries the key to another host.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl does not read SSL_CERT_FILE and SSL_CERT_DIR itself; OpenSSL's tools do, and so
    // do we. An empty place is none at all (a null option), not libcurl's built-in one.
    const rootPlaces roots = upstreamTrustedRoots().use;
    curl_easy_setopt(curl, CURLOPT_CAINFO, roots.file.empty() ? nullptr : roots.file.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, roots.dir.empty() ? nullptr : roots.dir.c_str());
    // Our headers go to the upstream only, never to a proxy; a proxy's CONNECT reply is not
    // the upstream's response and stays out of the header callback.
    curl_easy_setopt(curl, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeaderLine);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBodyBytes);
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &clientState::onConnectionReady);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, impl_.get());
    impl_->checksInstalled = impl_->checks.install(curl);
}

upstreamClient::~upstreamClient() = default;

base::fallible<void> upstreamClient::get(const std::string& url, std::string_view apiKey,
                                         responseSink& sink) {
    base::fallible<void> done = exchange(url, apiKey, sink);
    if (!done) return base::fail(base::redactUserinfo(done.error().message, impl_->proxies));
    return done;
}

base::fallible<void> upstreamClient::exchange(const std::string& url, std::string_view apiKey,
                                              responseSink& sink) {
    if (apiKey.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        return base::fail(getPrefix(url) + "invalid header field value for \"Api-Key\"");
    CURL* curl = impl_->curl;
    if (!curl || !impl_->multi || !impl_->checksInstalled)
        return base::fail(getPrefix(url) + "libcurl could not be started");
    headerList headers;
    if (!setKeyHeader(curl, apiKey, headers)) return base::fail(getPrefix(url) + "out of memory");

    // The limit bounds the whole exchange, redirects included.
    const auto deadline = std::chrono::steady_clock::now() + impl_->timeout;
    std::string current = url;
    for (int redirects = 0;; ++redirects) {
        upstreamHop h(sink);
        const CURLcode code = impl_->perform(current, headers.list, millisecondsLeft(deadline), h);
        if (!h.redirect() || code != CURLE_OK) return impl_->outcome(h, code, current);
        base::fallible<std::string> next = redirectTarget(curl, url, current, redirects);
        if (!next) return next.error();
        current = std::move(*next);
    }
}

}  // namespace qstats::stats
