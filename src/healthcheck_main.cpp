// The service's liveness probe, a second entry point: asks the service on this host for
// /health and exits 0 when it answers 200, 1 otherwise (saying why on standard error). It
// is for images without an HTTP client (the service reads no arguments, so it cannot be
// its own probe), installed beside the service as quorbex-stats-healthcheck.
//
// It reads PORT as the service does (the environment, then .env in the working directory;
// 8080 when empty), resolves it with the service's own resolver (a decimal port or a service
// name), and asks over libcurl, at 127.0.0.1 and then at ::1 when that cannot connect: the
// service listens on every local address, and either loopback family may be missing in a
// container. When QUORBEX_LISTEN_HOST gives the service one address, the probe reads it the
// same way and asks there alone. The whole probe is bounded by kBudget, so a service that accepts
// but never answers counts as unhealthy instead of hanging until the container runtime gives up.
//
// With the one argument --check-env it asks nothing: it reads .env as the service would and
// says in one line what the service would take from it (checkEnvFile below).
#include <curl/curl.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errno_text.hpp"
#include "base/quote.hpp"
#include "front/envfile.hpp"
#include "front/settings.hpp"
#include "http/listen_address.hpp"
#include "http/port.hpp"
#include "http/status_line.hpp"

namespace {

using steadyClock = std::chrono::steady_clock;

constexpr auto kBudget = std::chrono::seconds(3);
// A first line longer than this is no status line of our service.
constexpr std::size_t kMaxStatusLine = 256;

// The line on standard error that says why, and the exit status that goes with it.
int failWith(const std::string& why) {
    std::fprintf(stderr, "healthcheck: %s\n", why.c_str());
    return 1;
}

// The first line of what the peer sent, all the probe reads of it.
struct firstLine {
    std::string text;     // without its line end
    bool isHttp = false;  // libcurl read it as the status line of an HTTP response
    bool ended = false;   // its line end has arrived, or it grew past kMaxStatusLine
};

// The status line, as libcurl hands over each header line whole. 0 ends the transfer there:
// nothing after the status line counts.
std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* user) {
    firstLine& line = *static_cast<firstLine*>(user);
    std::string_view bytes(data, size * count);
    line.text = bytes.substr(0, bytes.find_first_of("\r\n"));
    line.isHttp = true;
    line.ended = true;
    return 0;
}

// What a peer sent that does not start like an HTTP response (libcurl passes it on as a body,
// since the probe allows HTTP/0.9 for no other reason): kept up to its first line end, so
// that the probe can say what answered.
std::size_t onBodyBytes(char* data, std::size_t size, std::size_t count, void* user) {
    firstLine& line = *static_cast<firstLine*>(user);
    std::string_view bytes(data, size * count);
    const std::size_t end = bytes.find_first_of("\r\n");
    line.text.append(bytes.substr(0, end));
    line.ended = end != std::string_view::npos || line.text.size() > kMaxStatusLine;
    return line.ended ? 0 : bytes.size();
}

// The time left before `deadline`, at least 1 ms (0 would mean no limit to libcurl).
long millisecondsLeft(steadyClock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steadyClock::now());
    return std::max<long>(1, left.count());
}

// One request for /health at `host`, or the reason there was none.
struct attempt {
    bool connected = false;
    std::optional<firstLine> answer;  // set when the peer sent a line, complete or not
    std::string why;                  // when there is no answer: the cause
};

attempt ask(CURL* curl, const std::string& host, std::uint16_t port,
            steadyClock::time_point deadline) {
    char errorText[CURL_ERROR_SIZE] = {};
    firstLine line;
    const std::string url = "http://" + host + ":" + std::to_string(port) + "/health";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, millisecondsLeft(deadline));
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &line);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &line);
    const CURLcode code = curl_easy_perform(curl);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);

    attempt a;
    // A callback stopped the transfer once the line had ended (libcurl reports that as a
    // write error): the probe has read all it needs. A peer that sent part of a line and then
    // closed ends the transfer without one.
    if (line.ended || (code == CURLE_OK && !line.text.empty())) {
        a.connected = true;
        a.answer = std::move(line);
        return a;
    }
    curl_off_t connectTime = 0;  // stays 0 until a connection is made
    curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connectTime);
    if (code == CURLE_COULDNT_CONNECT || connectTime == 0) {
        // The system's word for the cause, as connect(2) gave it.
        long osError = 0;
        if (code == CURLE_OPERATION_TIMEDOUT)
            osError = ETIMEDOUT;
        else
            curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osError);
        a.why = "connect: " +
                (osError != 0 ? qstats::base::errnoText(static_cast<int>(osError))
                              : std::string(errorText[0] ? errorText : curl_easy_strerror(code)));
        return a;
    }
    a.connected = true;
    if (code == CURLE_OPERATION_TIMEDOUT)
        a.why = "no answer within " + std::to_string(kBudget.count()) + "s";
    else if (code == CURLE_GOT_NOTHING)
        a.why = "connection closed before a status line";
    else if (code == CURLE_OUT_OF_MEMORY && !errorText[0])
        // libcurl's word for a header line over its limit, as the service's upstream client
        // says too; the probe reads nothing else.
        a.why = "response header line too large (over " + std::to_string(CURL_MAX_HTTP_HEADER) +
                " bytes)";
    else
        a.why = errorText[0] ? errorText : curl_easy_strerror(code);
    return a;
}

// `host` (numeric) as a URL holds it: an IPv6 address in brackets, its zone's "%" escaped.
std::string urlHost(const std::string& host) {
    if (host.find(':') == std::string::npos) return host;
    std::string escaped;
    for (char c : host) escaped += c == '%' ? std::string("%25") : std::string(1, c);
    return "[" + escaped + "]";
}

// Owns the easy handle for the life of the probe.
struct curlHandle {
    CURL* curl = curl_easy_init();
    ~curlHandle() {
        if (curl) curl_easy_cleanup(curl);
    }
};

int probe() {
    // As in the service: a missing or malformed .env changes nothing.
    (void)qstats::front::applyEnvFile();
    const std::string port = qstats::front::portSetting();
    qstats::base::fallible<std::uint16_t> number = qstats::http::resolvePort(port);
    if (!number) return failWith("PORT: " + number.error().message);
    qstats::base::fallible<std::string> host =
        qstats::http::lookupListenHost(qstats::front::listenHostSetting());
    if (!host)
        return failWith(std::string(qstats::front::kListenHostVariable) + ": " +
                        host.error().message);

    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        return failWith("libcurl could not be started");
    curlHandle handle;
    CURL* curl = handle.curl;
    if (!curl) return failWith("libcurl could not be started");
    // One plain HTTP/1.0 GET, straight to the service: no proxy (an http_proxy meant for the
    // service's own upstream calls must not take the probe elsewhere), no redirect followed,
    // nothing read past the status line.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
    curl_easy_setopt(curl, CURLOPT_HTTP09_ALLOWED, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeaderLine);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBodyBytes);

    const auto deadline = steadyClock::now() + kBudget;
    attempt a;
    if (!host->empty()) {
        const std::string at = urlHost(*host);
        a = ask(curl, at, *number, deadline);
        if (!a.connected) return failWith(at + ": " + a.why);
    } else {
        a = ask(curl, "127.0.0.1", *number, deadline);
        if (!a.connected) {
            const std::string v4Why = a.why;
            a = ask(curl, "[::1]", *number, deadline);
            if (!a.connected) return failWith("127.0.0.1: " + v4Why + "; [::1]: " + a.why);
        }
    }
    if (!a.answer) return failWith(a.why);
    if (a.answer->text.size() > kMaxStatusLine)
        return failWith("status line longer than " + std::to_string(kMaxStatusLine) + " bytes");
    // libcurl takes "HTTP/1.1 200x OK" and "HTTP/x.y 200 OK" for a 200; a status code is three
    // digits and a blank, after an HTTP/1.x version.
    const std::optional<qstats::http::statusLine> status =
        qstats::http::parseStatusLine(a.answer->text);
    if (!a.answer->isHttp || !status || status->code != 200)
        return failWith("answered: " + a.answer->text);
    return 0;
}

// "1 variable", "3 variables".
std::string countOf(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " variable" : " variables");
}

// The names, quoted (a key may hold blanks and bytes of any kind), separated by ", ".
std::string quotedNames(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        if (!text.empty()) text += ", ";
        text += qstats::base::quoted(name);
    }
    return text;
}

// --check-env: what the service would take from .env, in one line on standard output, and
// exit status 0; or why it would take nothing (the file is missing, unreadable or rejected,
// with the text the service's own reader gives), on standard error, and 1. Names variables,
// never a value: values hold the API key.
int checkEnvFile() {
    qstats::base::fallible<qstats::front::envFilePlan> plan = qstats::front::planEnvFile();
    if (!plan) return failWith(plan.error().message);
    const std::size_t defined = plan->toSet.size() + plan->present.size() + plan->withNul.size();
    std::string line = ".env defines " + (defined == 0 ? "no variables" : countOf(defined));
    if (defined > 0 && plan->present.empty()) {
        line += "; the environment holds none of them";
    } else if (!plan->present.empty()) {
        line += "; the environment already holds " + quotedNames(plan->present) +
                ", so the file's value is not used";
    }
    if (!plan->withNul.empty())
        line += "; not set, since the value holds a NUL byte: " + quotedNames(plan->withNul);
    std::printf("%s\n", line.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.empty()) return probe();
    if (args.size() == 1 && args[0] == "--check-env") return checkEnvFile();
    return failWith("usage: quorbex-stats-healthcheck [--check-env]");
}
