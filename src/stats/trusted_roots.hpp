// Where the upstream client takes the certificates it trusts, and whether any are there.
#pragma once

#include <string>
#include <string_view>

namespace qstats::stats {

// The two places libcurl reads trusted roots from: a bundle file of certificates, and a
// directory of certificates under their hashed names (OpenSSL's c_rehash layout).
// Empty: none.
struct rootPlaces {
    std::string file;
    std::string dir;
};

// What the upstream client is to use, and what start-up says about it.
struct trustedRoots {
    rootPlaces use;
    // Empty when `use` holds a certificate; otherwise one line that names the places looked
    // at and what to install.
    std::string warning;
};

// The places for the upstream's certificate check, given libcurl's built-in ones and the
// values of SSL_CERT_FILE and SSL_CERT_DIR (empty: unset): each variable that is set takes
// the place of the built-in file or directory, as OpenSSL's own tools read them. A built-in
// bundle that is missing is dropped when the directory holds certificates, since libcurl
// would otherwise fail every exchange on the missing file; kept when nothing else holds any,
// so that the exchange's error names it. A bundle named by SSL_CERT_FILE is always kept.
//
// Found means that the bundle in use is a non-empty file, or that there is no bundle and the
// directory holds at least one hashed name; it does not parse them. Reads the file system
// only; never fails. Any thread.
trustedRoots findTrustedRoots(const rootPlaces& builtIn, std::string_view certFile,
                              std::string_view certDir);

}  // namespace qstats::stats
