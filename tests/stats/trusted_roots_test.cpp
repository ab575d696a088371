// Tests for findTrustedRoots: which bundle and directory the upstream client gets, and the
// start-up warning when neither holds a certificate.
#include "stats/trusted_roots.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace qstats::stats {
namespace {

using namespace qstats::testing;

// Each test lays out real files in a temporary directory, passes findTrustedRoots the built-in
// places and the two environment values as plain arguments, and compares the places it returns and
// its warning. The process's own environment is neither read nor set here, so the rows of the
// table can share one directory tree. That tree must be complete before the table is built,
// because the rows copy its paths. A second test covers a path that cannot be printed as it is.
constexpr std::string_view kAdvice =
    "; install ca-certificates, or set SSL_CERT_FILE or SSL_CERT_DIR";

TEST(findTrustedRoots, choosesThePlacesAndWarnsWhenNoneHoldsACertificate) {
    // A machine's possible layouts side by side: a bundle, an empty one, a hashed directory
    // (a file and a c_rehash link), and one whose names OpenSSL would never look up.
    tempDir t;
    const std::filesystem::path& root = t.path();
    for (const char* dir : {"hashed", "linked", "unhashed", "empty"})
        std::filesystem::create_directory(root / dir);
    // The opening marker with no certificate after it is enough for this file to count as a
    // bundle.
    const std::string bundle = t.write("bundle.pem", "-----BEGIN CERTIFICATE-----\n").string();
    const std::string emptyBundle = t.write("empty.pem", "").string();
    t.write("hashed/3f2a01bc.0", "-----BEGIN CERTIFICATE-----\n");
    // A link's relative target is looked up from the link's own directory, so this one resolves
    // only if t.path() is absolute.
    std::filesystem::create_symlink(bundle, root / "linked/3f2a01bc.1");
    // Each of these four names misses the form of eight lowercase hex digits, a dot and a number
    // in one way: no hash, a suffix that is no number, upper case, and no number at all.
    t.write("unhashed/bundle.pem", "x");
    t.write("unhashed/3f2a01bc.pem", "x");
    t.write("unhashed/3F2A01BC.0", "x");
    t.write("unhashed/3f2a01bc.", "x");
    // The next two names are well formed, but one links to a file that is never created and the
    // other is a directory.
    std::filesystem::create_symlink(root / "gone.pem", root / "unhashed/0123abcd.0");
    std::filesystem::create_directory(root / "unhashed/4567cdef.0");
    auto at = [&](const char* name) { return (root / name).string(); };
    const std::string fifo = at("fifo.pem");  // opening it for reading would wait for a writer
    // Without this check a failed mkfifo would go unnoticed: the FIFO's row would still pass, as a
    // missing file gets the same warning.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string missing = at("missing.pem"), noDir = at("no-such-dir");
    const std::string hashed = at("hashed"), linked = at("linked"), unhashed = at("unhashed"),
                      empty = at("empty");
    // Adds quotes but escapes nothing, so the expected texts hold only while the temporary path
    // has no character that the warning escapes.
    auto q = [](const std::string& path) { return "\"" + path + "\""; };

    struct testCase {
        const char* name;
        rootPlaces builtIn;
        std::string certFile, certDir;  // the environment's; empty: unset
        rootPlaces use;
        std::string warning;  // without the advice that ends every warning; empty: none
    };
    // An environment value replaces the built-in place of its kind even when it holds nothing. A
    // missing built-in bundle is dropped only if the directory has hashed certificates: {missing,
    // hashed} gives {"", hashed}, while {missing, unhashed} stays as it is and warns. A missing
    // SSL_CERT_FILE is never dropped that way.
    const testCase cases[] = {
        {"the built-in bundle", {bundle, unhashed}, "", "", {bundle, unhashed}, ""},
        {"no built-in bundle, hashed names in the built-in directory",
         {missing, hashed},
         "",
         "",
         {"", hashed},
         ""},
        {"c_rehash's links count", {missing, linked}, "", "", {"", linked}, ""},
        {"nothing in either built-in place",
         {missing, unhashed},
         "",
         "",
         {missing, unhashed},
         "no certificate bundle at " + q(missing) +
             " (libcurl's default bundle) and no hashed certificates in " + q(unhashed) +
             " (libcurl's default directory)"},
        {"SSL_CERT_FILE takes the bundle's place",
         {missing, noDir},
         bundle,
         "",
         {bundle, noDir},
         ""},
        {"a missing SSL_CERT_FILE is kept, and fails even beside a full directory",
         {bundle, hashed},
         missing,
         "",
         {missing, hashed},
         "no certificate bundle at " + q(missing) + " (SSL_CERT_FILE)"},
        {"an empty SSL_CERT_FILE holds nothing",
         {bundle, empty},
         emptyBundle,
         "",
         {emptyBundle, empty},
         "no certificate bundle at " + q(emptyBundle) +
             " (SSL_CERT_FILE) and no hashed certificates in " + q(empty) +
             " (libcurl's default directory)"},
        {"a FIFO is no bundle, and is not waited on",
         {bundle, hashed},
         fifo,
         "",
         {fifo, hashed},
         "no certificate bundle at " + q(fifo) + " (SSL_CERT_FILE)"},
        {"SSL_CERT_DIR alone, on a machine without a bundle",
         {missing, noDir},
         "",
         hashed,
         {"", hashed},
         ""},
        {"SSL_CERT_DIR without hashed names",
         {missing, hashed},
         "",
         unhashed,
         {missing, unhashed},
         "no certificate bundle at " + q(missing) +
             " (libcurl's default bundle) and no hashed certificates in " + q(unhashed) +
             " (SSL_CERT_DIR)"},
        {"a directory that does not exist",
         {"", hashed},
         "",
         noDir,
         {"", noDir},
         "no hashed certificates in " + q(noDir) + " (SSL_CERT_DIR)"},
        {"libcurl without built-in places",
         {"", ""},
         "",
         "",
         {"", ""},
         "neither a certificate bundle nor a directory is configured"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        trustedRoots got = findTrustedRoots(c.builtIn, c.certFile, c.certDir);
        EXPECT_EQ(got.use.file, c.use.file);
        EXPECT_EQ(got.use.dir, c.use.dir);
        // The whole text is compared, so a row without a warning also shows that neither the
        // prefix nor the advice appears alone.
        EXPECT_EQ(got.warning, c.warning.empty() ? ""
                                                 : "no trusted roots for the upstream's TLS: " +
                                                       c.warning + std::string(kAdvice));
    }
}

TEST(findTrustedRoots, pathsInTheWarningAreQuoted) {
    // SSL_CERT_FILE is the operator's text: a line feed in it must not start a log line.
    tempDir t;
    // The file is never created and both built-in places are empty, so a warning naming this path
    // has to come.
    const std::string odd = (t.path() / "a\nb.pem").string();
    trustedRoots got = findTrustedRoots({"", ""}, odd, "");
    // The path to open keeps its raw line feed; only the warning's copy is escaped.
    EXPECT_EQ(got.use.file, odd);
    EXPECT_EQ(got.warning.find('\n'), std::string::npos);
    // The check above would also pass on an empty warning. This one needs a backslash and an n in
    // the line feed's place, then the closing quote and the source.
    EXPECT_NE(got.warning.find("a\\nb.pem\" (SSL_CERT_FILE)"), std::string::npos) << got.warning;
}

}  // namespace
}  // namespace qstats::stats
