// Certificates made at run time for the local TLS test upstream: a CA and the leaves it signs.
#include "support/test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "support/temp_dir.hpp"

namespace qstats::testing {

namespace {

// Makes EC P-256 keys and X.509 certificates with OpenSSL and hands them out as PEM text or files.
// A testCa signs itself in its constructor; each later issue makes a new key and a leaf signed by
// the CA's key. Both kinds start in newCert() and gain an issuer name and extensions before the
// signature, which has to come last because it covers them. Failed OpenSSL calls become exceptions
// through check(). Two process-wide authorities, one trusted and one not, are built on first use.
constexpr long kValidBefore = 3600;          // seconds before now
constexpr long kValidAfter = 7 * 24 * 3600;  // seconds after now

// Reports the earliest error in the calling thread's OpenSSL queue, prefixed with the name of the
// failed call.
[[noreturn]] void opensslFailed(const char* what) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    throw std::runtime_error(std::string(what) + " failed: " + text);
}

// Passes a non-null pointer through, so that an allocation can be checked within the expression
// that uses it.
template <class T>
T* check(T* p, const char* what) {
    if (!p) opensslFailed(what);
    return p;
}

// Zero and negative results both count as failure; positive ones other than 1 are fine, as
// X509_sign returns the signature's size.
void check(int ok, const char* what) {
    if (ok <= 0) opensslFailed(what);
}

struct bioDeleter {
    void operator()(BIO* b) const { BIO_free(b); }
};

template <class Write>
std::string toPem(Write write) {
    std::unique_ptr<BIO, bioDeleter> bio(check(BIO_new(BIO_s_mem()), "BIO_new"));
    check(write(bio.get()), "PEM_write");
    char* data = nullptr;
    // `data` points into the BIO's own buffer, so the bytes are copied into the string before the
    // BIO is freed.
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// For a self-signed certificate `cert` and `issuer` are the same object. The value uses OpenSSL's
// configuration syntax, such as "critical,CA:TRUE".
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Key identifiers are worked out from this context: "hash" reads the subject's public key and
    // "keyid" the issuer's identifier.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext =
        check(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()), "X509V3_EXT_conf_nid");
    int ok = X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so this one is freed whether or not the call worked, before the
    // result is checked.
    X509_EXTENSION_free(ext);
    check(ok, "X509_add_ext");
}

// A certificate for `key` named `commonName`, unsigned, with a random serial number.
X509* newCert(EVP_PKEY* key, const std::string& commonName) {
    X509* cert = check(X509_new(), "X509_new");
    check(X509_set_version(cert, X509_VERSION_3), "X509_set_version");
    BIGNUM* serial = check(BN_new(), "BN_new");
    // At most 63 random bits keep the serial positive and within eight bytes.
    check(BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), "BN_rand");
    check(BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert)), "BN_to_ASN1_INTEGER");
    BN_free(serial);
    // The offset counts from the current time, so the negative value puts the start an hour back
    // and tolerates small clock differences.
    check(X509_gmtime_adj(X509_getm_notBefore(cert), -kValidBefore), "X509_gmtime_adj");
    check(X509_gmtime_adj(X509_getm_notAfter(cert), kValidAfter), "X509_gmtime_adj");
    check(X509_set_pubkey(cert, key), "X509_set_pubkey");
    check(X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                     -1, 0),
          "X509_NAME_add_entry_by_txt");
    return cert;
}

}  // namespace

testCa::testCa(const std::string& commonName) {
    key_ = check(EVP_EC_gen("P-256"), "EVP_EC_gen");
    cert_ = newCert(key_, commonName);
    // Issuer and subject are the same name, as a self-signed root requires.
    check(X509_set_issuer_name(cert_, X509_get_subject_name(cert_)), "X509_set_issuer_name");
    addExtension(cert_, cert_, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert_, cert_, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The leaves' authority key identifier is copied from this extension, so it must be present
    // before anything is issued.
    addExtension(cert_, cert_, NID_subject_key_identifier, "hash");
    check(X509_sign(cert_, key_, EVP_sha256()), "X509_sign");
    certPem_ = toPem([&](BIO* b) { return PEM_write_bio_X509(b, cert_); });
}

testCa::~testCa() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
}

testCert testCa::issue(const std::vector<std::string>& dnsNames,
                       const std::vector<std::string>& ipAddresses) const {
    // With both lists empty, at(0) throws std::out_of_range; issueNamed() is the way to get a
    // certificate without alternative names.
    return issueNamed(dnsNames.empty() ? ipAddresses.at(0) : dnsNames.front(), dnsNames,
                      ipAddresses);
}

testCert testCa::issueNamed(const std::string& commonName, const std::vector<std::string>& dnsNames,
                            const std::vector<std::string>& ipAddresses) const {
    std::string altNames;
    for (const auto& name : dnsNames) altNames += (altNames.empty() ? "DNS:" : ",DNS:") + name;
    for (const auto& ip : ipAddresses) altNames += (altNames.empty() ? "IP:" : ",IP:") + ip;

    EVP_PKEY* key = check(EVP_EC_gen("P-256"), "EVP_EC_gen");
    X509* cert = newCert(key, commonName);
    testCert out;
    try {
        check(X509_set_issuer_name(cert, X509_get_subject_name(cert_)), "X509_set_issuer_name");
        addExtension(cert, cert_, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert, cert_, NID_key_usage, "critical,digitalSignature");
        addExtension(cert, cert_, NID_ext_key_usage, "serverAuth");
        if (!altNames.empty()) addExtension(cert, cert_, NID_subject_alt_name, altNames);
        addExtension(cert, cert_, NID_subject_key_identifier, "hash");
        addExtension(cert, cert_, NID_authority_key_identifier, "keyid:always");
        check(X509_sign(cert, key_, EVP_sha256()), "X509_sign");
        out.certPem = toPem([&](BIO* b) { return PEM_write_bio_X509(b, cert); });
        out.keyPem = toPem([&](BIO* b) {
            return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
        });
    } catch (...) {
        // The key and certificate are raw pointers, so a failure while filling in or signing must
        // free them before it travels on.
        X509_free(cert);
        EVP_PKEY_free(key);
        throw;
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

void testCa::writeCertFile(const std::filesystem::path& file) const {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << certPem_;
    // Flushing here brings a buffered write error to light while it can still be thrown.
    if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

void testCa::writeHashedCert(const std::filesystem::path& dir) const {
    char name[32];
    // The hash is padded to eight hex digits; the suffix .0 marks the first certificate with that
    // hash.
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert_));
    writeCertFile(dir / name);
}

const testCa& trustedTestCa() {
    static const testCa ca("qstats test CA");
    return ca;
}

const std::filesystem::path& trustedTestCaFile() {
    // Declared before `file` and kept static, so the directory outlasts this call and is removed
    // at process exit.
    static const tempDir dir;
    static const std::filesystem::path file = [] {
        auto path = dir.path() / "test-ca.pem";
        trustedTestCa().writeCertFile(path);
        return path;
    }();
    return file;
}

const testCa& untrustedTestCa() {
    static const testCa ca("qstats untrusted CA");
    return ca;
}

}  // namespace qstats::testing
