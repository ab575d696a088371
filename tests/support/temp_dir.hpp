// Small helpers shared by the tests: a temporary directory and a free loopback port.
#pragma once

#include <filesystem>
#include <string>

namespace qstats::testing {

// A fresh directory under the system's temporary folder, removed with its contents
// when the object goes.
class tempDir {
public:
    tempDir();
    ~tempDir();
    tempDir(const tempDir&) = delete;
    tempDir& operator=(const tempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes `bytes` to the file `name` inside the directory and returns its path.
    std::filesystem::path write(const std::string& name, const std::string& bytes) const;

private:
    std::filesystem::path path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago (the kernel picked it).
int freePort();

}  // namespace qstats::testing
