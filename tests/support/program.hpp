// What the helper programs (test-upstream, static-site) share: flags, files, stop signals.
#pragma once

#include <signal.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qstats::testing {

// A flag's value as a number of type T, or nothing unless the whole text is one.
template <class T>
std::optional<T> programNumber(std::string_view text) {
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Writes `text` under another name first and renames it, so that a reader (the demo
// script waiting for a port file) never sees half a file. Throws std::runtime_error.
inline void writeFileWhole(const std::string& path, const std::string& text) {
    std::string partial = path + ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) throw std::runtime_error("cannot write " + partial);
    }
    std::filesystem::rename(partial, path);
}

// Blocks SIGINT and SIGTERM in the calling thread and returns them as a set for sigwait.
// Call before any thread starts, so that only sigwait sees them.
inline sigset_t blockStopSignals() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    return stopSignals;
}

}  // namespace qstats::testing
