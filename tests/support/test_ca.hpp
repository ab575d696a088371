// Certificates made at run time for the local TLS test upstream: a CA and the leaves it signs.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace qstats::testing {

// A certificate and its private key, both PEM.
struct testCert {
    std::string certPem;
    std::string keyPem;
};

// A certificate authority held in memory: an EC P-256 key and a self-signed certificate,
// valid from an hour ago for a week. Throws std::runtime_error when OpenSSL fails (tests
// only). After construction every member is const and may be called from any thread.
class testCa {
public:
    explicit testCa(const std::string& commonName);
    ~testCa();
    testCa(const testCa&) = delete;
    testCa& operator=(const testCa&) = delete;

    // A server certificate whose subjectAltName holds exactly these DNS names and IP
    // addresses, signed by this CA.
    testCert issue(const std::vector<std::string>& dnsNames,
                   const std::vector<std::string>& ipAddresses) const;
    // The same with `commonName` as the subject's common name (issue() takes the first name),
    // and no subjectAltName at all when both lists are empty: the certificates that name their
    // host in the wrong place.
    testCert issueNamed(const std::string& commonName, const std::vector<std::string>& dnsNames,
                        const std::vector<std::string>& ipAddresses) const;

    const std::string& certPem() const { return certPem_; }
    // Writes the CA certificate as a PEM file (what SSL_CERT_FILE names).
    void writeCertFile(const std::filesystem::path& file) const;
    // Writes the CA certificate into `dir` under its subject-hash name ("<hash>.0"), the
    // layout that SSL_CERT_DIR expects.
    void writeHashedCert(const std::filesystem::path& dir) const;

private:
    EVP_PKEY* key_ = nullptr;
    X509* cert_ = nullptr;
    std::string certPem_;
};

// The CA that the tests trust, made on first use. Any thread.
const testCa& trustedTestCa();
// A file holding trustedTestCa()'s certificate, written on first use into a temporary
// directory that goes when the process ends. Any thread.
const std::filesystem::path& trustedTestCaFile();
// A CA that nobody trusts, for the certificate tests. Any thread.
const testCa& untrustedTestCa();

}  // namespace qstats::testing
