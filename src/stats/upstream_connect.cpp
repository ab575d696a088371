// What the upstream client adds to libcurl's making of a connection: the rule that a
// certificate names its host in a subjectAltName, and the system's reason for a connection
// that could not be made.
#include "stats/upstream_connect.hpp"

#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/errno_text.hpp"

namespace qstats::stats {

namespace {

constexpr const char* kLeafNamesNoHost =
    "SSL certificate problem: no subjectAltName names a host (a common name alone is not used)";

// Where each TLS context that libcurl makes for the handle keeps its connectChecks.
int contextIndex() {
    static const int kIndex = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return kIndex;
}

// The certificate names a host or an address in its subjectAltName: the names that libcurl
// then matches alone, never the subject's common name.
bool namesAHost(X509* cert) {
    auto* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    bool found = false;
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names) && !found; ++i) {
        const int type = sk_GENERAL_NAME_value(names, i)->type;
        found = type == GEN_DNS || type == GEN_IPADD;
    }
    GENERAL_NAMES_free(names);
    return found;
}

}  // namespace

bool connectChecks::install(CURL* curl) {
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &connectChecks::openSocket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, this);
    return curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &connectChecks::onTlsContext) ==
               CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, this) == CURLE_OK && contextIndex() >= 0;
}

void connectChecks::transferStarts() {
    leafNamesNoHost_ = false;
    socketError_ = 0;
}

std::string connectChecks::cause(CURL* curl, CURLcode code, std::string text) const {
    if (code == CURLE_PEER_FAILED_VERIFICATION && leafNamesNoHost_) return kLeafNamesNoHost;
    if (code != CURLE_COULDNT_CONNECT) return text;
    if (socketError_ != 0) return text + " (socket: " + base::errnoText(socketError_) + ")";
    long connectError = 0;
    if (curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &connectError) == CURLE_OK && connectError != 0)
        return text + " (connect: " + base::errnoText(static_cast<int>(connectError)) + ")";
    return text;
}

// The socket libcurl would open itself, with its error noted: a later address may still get
// one, and then the error no longer counts.
curl_socket_t connectChecks::openSocket(void* self, curlsocktype, curl_sockaddr* address) {
    const curl_socket_t opened = ::socket(address->family, address->socktype, address->protocol);
    static_cast<connectChecks*>(self)->socketError_ = opened == CURL_SOCKET_BAD ? errno : 0;
    return opened;
}

// libcurl has set the context's verification mode, without a callback of its own, before it
// calls this; the mode stays as it is.
CURLcode connectChecks::onTlsContext(CURL*, void* tlsContext, void* self) {
    auto* context = static_cast<SSL_CTX*>(tlsContext);
    if (SSL_CTX_set_ex_data(context, contextIndex(), self) != 1) return CURLE_OUT_OF_MEMORY;
    SSL_CTX_set_verify(context, SSL_CTX_get_verify_mode(context), &connectChecks::onVerify);
    return CURLE_OK;
}

// OpenSSL calls this for each certificate of the chain it has built, the leaf (depth 0) last;
// a chain that failed its own checks stays failed.
int connectChecks::onVerify(int preverified, X509_STORE_CTX* store) {
    if (preverified != 1 || X509_STORE_CTX_get_error_depth(store) != 0 ||
        namesAHost(X509_STORE_CTX_get_current_cert(store)))
        return preverified;
    auto* tls =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (tls) {
        auto* self =
            static_cast<connectChecks*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(tls), contextIndex()));
        if (self) self->leafNamesNoHost_ = true;
    }
    X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
    return 0;
}

}  // namespace qstats::stats
