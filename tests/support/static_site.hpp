// A static web site on 127.0.0.1: the widget's pages for the browser tests and the demo.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qstats::testing {

// The file that a request path names under `root`, or nothing when it names none. Only
// plain names count: segments of letters, digits, '.', '_' and '-' that do not start with
// '.', so no escape, no "..", no hidden file; a path ending in '/' means its index.html.
// The query is ignored.
std::optional<std::filesystem::path> siteFile(const std::filesystem::path& root,
                                              std::string_view target);

// The Content-Type for a file of that name; application/octet-stream for the unknown.
std::string_view siteContentType(const std::filesystem::path& file);

// Serves the files under `root` over plain HTTP/1.1 on 127.0.0.1: GET and HEAD, read from
// disk on every request (so edits show at once) and sent with "Cache-Control: no-store";
// 404 for a path that siteFile() rejects, 405 for other methods. Listens from construction
// and serves on its own thread until destroyed; when it cannot listen it throws
// std::runtime_error with one line naming the address, the failed call and the cause
// ("listen tcp 127.0.0.1:8081: bind: Address already in use").
// Every member may be called from any thread.
class staticSite {
public:
    explicit staticSite(std::filesystem::path root, std::uint16_t port = 0);
    ~staticSite();
    staticSite(const staticSite&) = delete;
    staticSite& operator=(const staticSite&) = delete;

    int port() const;
    std::string url() const;  // http://127.0.0.1:<port>

private:
    struct siteState;
    std::unique_ptr<siteState> impl_;
};

}  // namespace qstats::testing
