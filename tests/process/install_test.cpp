// The install rules, run as `make install` runs them: the files they put under a prefix, and
// the two programs stripped and working from there.
#include <elf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <vector>

#include "support/service_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_upstream.hpp"

namespace qstats::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// True when the ELF64 file has a symbol table section (.symtab), which strip removes; the
// dynamic symbols that loading needs are another section type and stay.
bool hasSymbolTable(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    Elf64_Ehdr header{};
    if (!in.read(reinterpret_cast<char*>(&header), sizeof header)) return false;
    for (int i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr section{};
        in.seekg(std::streamoff(header.e_shoff + std::uint64_t(i) * header.e_shentsize));
        if (!in.read(reinterpret_cast<char*>(&section), sizeof section)) return false;
        if (section.sh_type == SHT_SYMTAB) return true;
    }
    return false;
}

std::set<std::string> filesUnder(const fs::path& root) {
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (!entry.is_directory()) files.insert(fs::relative(entry.path(), root).string());
    return files;
}

// One test, so that two installs from the same build tree never run at once (each rewrites
// the tree's install_manifest.txt).
TEST(install, putsTheListedFilesAndStrippedProgramsThatRun) {
    tempDir prefix, installDir, serviceDir, probeDir;
    serviceProcess install(QSTATS_CMAKE, {{"PATH", "/usr/bin:/bin"}}, installDir.path(), {},
                           {"--install", QSTATS_BUILD_DIR, "--prefix", prefix.path().string()});
    ASSERT_EQ(install.waitExit(120s), 0) << install.stderrText();

    // The install list of the operator's documentation.
    const std::set<std::string> listed = {
        "bin/quorbex-stats",
        "bin/quorbex-stats-healthcheck",
        "share/quorbex-stats/env.example",
        "share/quorbex-stats/systemd/quorbex-stats.service",
        "share/quorbex-stats/kubernetes/deployment.yaml",
        "share/quorbex-stats/kubernetes/kustomization.yaml",
        "share/quorbex-stats/kubernetes/secret.yaml",
        "share/quorbex-stats/kubernetes/service.yaml",
        "share/quorbex-stats/kubernetes/servicemonitor.yaml",
        "share/quorbex-stats/kubernetes-redis/kustomization.yaml",
        "share/quorbex-stats/kubernetes-redis/redis.yaml",
        "share/quorbex-stats/kubernetes-redis/sharing.yaml",
        "share/quorbex-stats/widget/index.html",
        "share/quorbex-stats/widget/quorbex-stats.js",
    };
    EXPECT_EQ(filesUnder(prefix.path()), listed);

    const fs::path service = prefix.path() / "bin/quorbex-stats";
    const fs::path probe = prefix.path() / "bin/quorbex-stats-healthcheck";
    // The built programs keep their symbols, so the check below can tell.
    EXPECT_TRUE(hasSymbolTable(QSTATS_BINARY));
    EXPECT_TRUE(hasSymbolTable(QSTATS_HEALTHCHECK_BINARY));
    EXPECT_FALSE(hasSymbolTable(service));
    EXPECT_FALSE(hasSymbolTable(probe));
    EXPECT_LT(fs::file_size(service), fs::file_size(QSTATS_BINARY));

    const std::string port = std::to_string(freePort());
    serviceProcess running(service,
                           {{"QUORBEX_API_KEY", "k"},
                            {"QUORBEX_API_URL", "https://127.0.0.1:1"},
                            {"SSL_CERT_FILE", testUpstream::caFile().string()},
                            {"PORT", port}},
                           serviceDir.path());
    ASSERT_TRUE(running.waitListening(std::stoi(port), 10s)) << running.stderrText();
    serviceProcess probing(probe, {{"PORT", port}}, probeDir.path());
    EXPECT_EQ(probing.waitExit(10s), 0) << probing.stderrText();
}

}  // namespace
}  // namespace qstats::testing
