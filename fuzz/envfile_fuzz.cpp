// Fuzz target for the environment-file parser: it must never crash, no key it yields may
// hold a byte that ends or cannot stand in a key, and no expansion may pass the bounds of an
// entry and of the file's entries together.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "front/envfile.hpp"
#include "require.hpp"

using qstats::fuzzing::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A view over libFuzzer's own buffer, so a read past its end is caught by the sanitizer.
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = qstats::front::parseEnvFile(text);
    if (!parsed) {
        require(!parsed.error().message.empty(), "rejection without an error text");
        return 0;
    }
    // setenv could not take such a key, and a LF, quote or '$' would mean the key scan ran on.
    constexpr std::string_view kNeverInKey("=\0:\n\"'$#", 8);
    std::size_t total = 0;
    for (const auto& [key, value] : *parsed) {
        require(key.find('=') == std::string::npos, "key holds '='");
        require(key.find('\0') == std::string::npos, "key holds NUL");
        require(key.find_first_of(kNeverInKey) == std::string::npos, "key holds a rejected byte");
        // NAME=value and its NUL, as the environment would hold it.
        const std::size_t entry = key.size() + value.size() + 2;
        require(entry <= qstats::front::kMaxEnvEntry, "entry longer than its bound");
        total += entry;
    }
    require(total <= qstats::front::kMaxEnvTotal, "entries longer than their bound together");
    return 0;
}
