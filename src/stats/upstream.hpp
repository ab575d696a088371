// One HTTPS exchange with the upstream API, over libcurl.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "stats/trusted_roots.hpp"
#include "stats/upstream_url.hpp"

namespace qstats::stats {

// The trusted roots that an upstreamClient made now would verify the upstream against:
// findTrustedRoots over libcurl's built-in bundle and directory (CURLINFO_CAINFO and
// CURLINFO_CAPATH) and the environment's SSL_CERT_FILE and SSL_CERT_DIR. Start-up reports
// its warning. Never fails (without libcurl's figures it has no built-in places). Any thread,
// while nothing changes the environment.
trustedRoots upstreamTrustedRoots();

// What a final reply's head says of when it may be asked again (RFC 9110 10.2.3): the value
// of its Retry-After field, and of its Date field, against which a date in Retry-After is read.
// Each without the blanks around it; a field sent more than once gives its values joined by
// ", " (which no reading takes for one of them); empty when absent, or when longer than
// kMaxRetryFieldBytes, which no value worth reading is.
struct retryFields {
    std::string retryAfter;
    std::string date;
};
inline constexpr std::size_t kMaxRetryFieldBytes = 128;

// What the exchange reports as it goes. Every call comes from inside get(), on its thread.
class responseSink {
public:
    virtual ~responseSink() = default;
    // The final response header's retry fields, just before onHead. By default unused.
    virtual void onRetryFields(const retryFields& fields) { (void)fields; }
    // The final response header has arrived. `statusText` is the status line after the
    // protocol version (code, blank, reason phrase). Return false to end the exchange
    // here without reading the body. A 101 is a final header too, never followed by a body:
    // the exchange ends after it whatever this returns.
    virtual bool onHead(int status, std::string_view statusText) = 0;
    // The next piece of the body. Return false once no more is wanted; the exchange then
    // ends without waiting for the rest, which the sink never sees.
    virtual bool onBody(std::string_view chunk) = 0;
};

// The HTTP client for upstream requests. Keeps one connection for reuse between
// exchanges: also one whose sink stopped early, when the bytes that had already arrived
// end the response (the rest of a length-framed body, the last chunk); otherwise that
// connection is closed. A kept connection on which anything waits when the next exchange
// starts (bytes that followed a complete reply, which answer no request; the upstream's
// close) is closed and replaced, and so is one whose reply left bytes unread; a kept
// connection that the upstream closes while the request goes out is replaced without
// failing the exchange. Exchanges must not overlap (callers serialise them), so it is not
// thread-safe. HTTPS and HTTP/1.1 only, peer and host name verified against the trusted
// roots of upstreamTrustedRoots() at construction (a leaf certificate that names no host in
// a subjectAltName is refused), proxies as libcurl reads them from the environment,
// redirects followed up to 10 times but only to the same https host and port, since they
// would otherwise carry the key elsewhere.
class upstreamClient {
public:
    // `timeout` bounds each whole exchange: connect, TLS, request, response and body.
    explicit upstreamClient(std::chrono::nanoseconds timeout);
    ~upstreamClient();
    upstreamClient(const upstreamClient&) = delete;
    upstreamClient& operator=(const upstreamClient&) = delete;

    // GET `url` with the single added header "Api-Key: <apiKey>".
    // Fails when no response arrives, with `Get "<url>": <cause>` (an API key holding
    // CR, LF or NUL is never sent and fails that way too; a reply whose head is refused, for
    // a status line that is not HTTP/1.x, Content-Length fields that give more than one value
    // or anything but a decimal number, or a Transfer-Encoding other than chunked once, counts
    // as none and costs its connection; a connection that could not be made names the call
    // that failed and the system's reason); fails while the body is read with the cause alone
    // (chunked framing out of place among the causes, which costs the connection too). The
    // user information of every URL in an error text (a proxy's from the environment, a
    // redirect's) is masked. Succeeds when the sink ended the exchange or the body ended.
    base::fallible<void> get(const std::string& url, std::string_view apiKey, responseSink& sink);

private:
    base::fallible<void> exchange(const std::string& url, std::string_view apiKey,
                                  responseSink& sink);

    struct clientState;
    std::unique_ptr<clientState> impl_;
};

}  // namespace qstats::stats
