// Where the upstream client takes the certificates it trusts, and whether any are there.
#include "stats/trusted_roots.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "base/quote.hpp"

namespace qstats::stats {

// POSIX calls rather than <filesystem>, whose directory walk would add about 100 KB to the
// service's binary.
namespace {

// A file that can be opened and has at least one byte. Non-blocking, so that a FIFO named
// by SSL_CERT_FILE cannot hold start-up.
bool readableNonEmpty(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    char byte;
    bool holds = ::read(fd, &byte, 1) == 1;  // a directory fails here (EISDIR), a FIFO too
    ::close(fd);
    return holds;
}

// OpenSSL looks a directory's certificates up by "<the subject's hash, 8 lowercase hex
// digits>.<n>".
bool hashedName(std::string_view name) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (name.size() < 10 || name[8] != '.') return false;
    for (std::size_t i = 0; i < 8; ++i)
        if (!digit(name[i]) && !(name[i] >= 'a' && name[i] <= 'f')) return false;
    for (std::size_t i = 9; i < name.size(); ++i)
        if (!digit(name[i])) return false;
    return true;
}

bool holdsHashedCertificate(const std::string& dir) {
    DIR* entries = ::opendir(dir.c_str());
    if (!entries) return false;
    bool found = false;
    while (const dirent* entry = ::readdir(entries)) {
        // The links that c_rehash makes count by what they point at.
        struct stat target;
        if (hashedName(entry->d_name) &&
            ::stat((dir + "/" + entry->d_name).c_str(), &target) == 0 && S_ISREG(target.st_mode)) {
            found = true;
            break;
        }
    }
    ::closedir(entries);
    return found;
}

std::string place(const std::string& path, std::string_view source) {
    return base::quoted(path) + " (" + std::string(source) + ")";
}

}  // namespace

trustedRoots findTrustedRoots(const rootPlaces& builtIn, std::string_view certFile,
                              std::string_view certDir) {
    const bool fileFromEnvironment = !certFile.empty();
    const bool dirFromEnvironment = !certDir.empty();
    trustedRoots roots;
    roots.use.file = fileFromEnvironment ? std::string(certFile) : builtIn.file;
    roots.use.dir = dirFromEnvironment ? std::string(certDir) : builtIn.dir;
    const bool fileHolds = !roots.use.file.empty() && readableNonEmpty(roots.use.file);
    const bool dirHolds = !roots.use.dir.empty() && holdsHashedCertificate(roots.use.dir);
    if (!fileFromEnvironment && !fileHolds && dirHolds) roots.use.file.clear();
    if (fileHolds || (roots.use.file.empty() && dirHolds)) return roots;

    std::string missing;
    if (!roots.use.file.empty())
        missing = "no certificate bundle at " +
                  place(roots.use.file,
                        fileFromEnvironment ? "SSL_CERT_FILE" : "libcurl's default bundle");
    if (!roots.use.dir.empty() && !dirHolds) {
        if (!missing.empty()) missing += " and ";
        missing += "no hashed certificates in " +
                   place(roots.use.dir,
                         dirFromEnvironment ? "SSL_CERT_DIR" : "libcurl's default directory");
    }
    if (missing.empty()) missing = "neither a certificate bundle nor a directory is configured";
    roots.warning = "no trusted roots for the upstream's TLS: " + missing +
                    "; install ca-certificates, or set SSL_CERT_FILE or SSL_CERT_DIR";
    return roots;
}

}  // namespace qstats::stats
