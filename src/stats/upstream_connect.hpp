// What the upstream client adds to libcurl's making of a connection: the rule that a
// certificate names its host in a subjectAltName, and the system's reason for a connection
// that could not be made.
#pragma once

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <string>

namespace qstats::stats {

// Hooks on one easy handle that watch how its transfers connect.
//
// libcurl 7.88 matches the host against a certificate's subject common name when the
// certificate has no DNS or IP subjectAltName at all, which RFC 9525 6.3 forbids (and RFC 2818
// 3.1 for an address); it has no option to stop that. The hook here refuses such a leaf in
// the handshake, before any request (and the key in it) goes out; libcurl then matches the
// host against the subjectAltName alone, as it does for every certificate that has one.
// libcurl calls the hook for every handshake of the handle, an https proxy's included.
//
// libcurl's text for a connection that could not be made ("Couldn't connect to server") is
// the same whether connect() failed or no socket could be had (out of descriptors, say); its
// CURLINFO_OS_ERRNO holds connect()'s error only, and keeps it from an earlier transfer when
// this one failed before connecting. The socket opener here notes socket()'s error.
//
// Not thread-safe: the hooks run on the thread of the handle's transfers, as do the calls.
// The object must outlive the handle's transfers.
class connectChecks {
public:
    // Installs the hooks on `curl`. False when libcurl refuses one (its TLS library is not
    // OpenSSL): the certificate rule would then not hold, and no transfer may run.
    bool install(CURL* curl);
    // A transfer on the handle begins: what the last one saw no longer counts.
    void transferStarts();
    // The cause to report for a transfer on `curl` that ended with `code`, given libcurl's
    // own `text` for it: our words for a leaf refused here; for a connection that could not
    // be made, `text` followed by the call that failed and the system's error ("... (socket:
    // Too many open files)", "... (connect: Connection refused)"); otherwise `text` as it is.
    std::string cause(CURL* curl, CURLcode code, std::string text) const;

private:
    static CURLcode onTlsContext(CURL* curl, void* tlsContext, void* self);
    static int onVerify(int preverified, X509_STORE_CTX* store);
    static curl_socket_t openSocket(void* self, curlsocktype purpose, curl_sockaddr* address);

    bool leafNamesNoHost_ = false;  // this transfer's handshake refused the leaf for it
    int socketError_ = 0;           // errno of this transfer's last socket(); 0 once one worked
};

}  // namespace qstats::stats
