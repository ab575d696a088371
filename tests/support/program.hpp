// What the helper programs (test-upstream, static-site) share: flags, files, stop signals.
#pragma once

#include <signal.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qstats::testing {

// Reads the arguments as "--flag value" pairs, handing each to `take(flag, value)`, which
// stores it and says whether it knew the flag and could read its value. False at the first
// pair it refuses, or at a flag without a value.
template <class Take>
bool readFlags(int argc, char** argv, Take take) {
    for (int i = 1; i < argc; i += 2)
        if (i + 1 >= argc || !take(std::string_view(argv[i]), std::string_view(argv[i + 1])))
            return false;
    return true;
}

// Stores a flag's value in `out` as a number of its type; false, storing nothing, unless
// the whole text is one.
template <class T>
bool readNumber(std::string_view text, T& out) {
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    out = value;
    return true;
}

// Stores a flag's text value in `out`; always true (any text will do).
inline bool readText(std::string_view text, std::string& out) {
    out = text;
    return true;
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

// Says that the program is ready: its port in `portFile` when one is named, and `banner` on
// standard output. Throws std::runtime_error when the file cannot be written.
inline void announce(int port, const std::string& portFile, const std::string& banner) {
    if (!portFile.empty()) writeFileWhole(portFile, std::to_string(port) + "\n");
    std::printf("%s\n", banner.c_str());
    std::fflush(stdout);
}

// announce(), then waits for one of `stopSignals`.
inline void announceAndWait(const sigset_t& stopSignals, int port, const std::string& portFile,
                            const std::string& banner) {
    announce(port, portFile, banner);
    int received = 0;
    sigwait(&stopSignals, &received);
}

}  // namespace qstats::testing
