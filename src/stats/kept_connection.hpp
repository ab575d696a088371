// Whether the upstream connection kept from one exchange may carry the next.
#pragma once

#include <openssl/ssl.h>

namespace qstats::stats {

// What the upstream client knows of the connection that its last transfer left in libcurl's
// pool, and the checks that tell whether the next request may go over it: a kept connection
// carries a request only while nothing waits on it. Bytes that came after a complete reply
// answer no request (an unsolicited reply, a stray CRLF, the rest of a body longer than its
// Content-Length, a body sent with a 304), and an exchange over that connection would take
// them for its reply, and its own reply would go to the exchange after it. libcurl 7.88 does
// not see to that: its check of a kept connection takes a waiting byte for a sign of life.
// Bytes that arrive once the next request has gone out cannot be told from its reply; no
// HTTP/1.1 client can tell them.
//
// The calls never block and never fail: what cannot be checked counts as not idle. Not
// thread-safe; the client's thread, between and around its transfers.
class keptConnection {
public:
    // The running transfer goes over the connection with this local port and TLS layer
    // (nullptr when the TLS library is not OpenSSL). Called before its request goes out;
    // the TLS layer is used only until transferEnded() returns.
    void transferConnected(int localPort, SSL* tls);
    // The transfer is done, and libcurl's pool holds `socket` (-1: it kept no connection).
    // False when that connection must not be kept: the reply left bytes in its TLS layer, or
    // the socket is not the one that the transfer went over.
    bool transferEnded(int socket);
    // True when no connection is kept, or nothing waits on the kept one.
    bool idle() const;
    // The kept connection is gone (closed by the client).
    void forget();

private:
    int socket_ = -1;
    int transferPort_ = 0;
    SSL* transferTls_ = nullptr;
};

}  // namespace qstats::stats
