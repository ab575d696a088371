// Whether the upstream connection kept from one exchange may carry the next.
#include "stats/kept_connection.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <utility>

namespace qstats::stats {

namespace {

// The port of a socket's local address; 0 when it has none that says.
int localPortOf(int socket) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return 0;
}

}  // namespace

void keptConnection::transferConnected(int localPort, SSL* tls) {
    transferPort_ = localPort;
    transferTls_ = tls;
}

// libcurl reads no further into a length-framed body than its Content-Length, so what follows
// the body in the record that ends it stays in the TLS layer, where no look at the socket
// finds it. What follows a head read with more than its Content-Length libcurl drops with
// that read, or it closes the connection itself; what follows a chunked body's end in its last
// read the client sees itself (upstreamHop::overran). The TLS layer that the transfer saw is sure
// to be alive, and this connection's, only while the pool holds the connection that the transfer
// went over: the local port tells that it is the same one.
bool keptConnection::transferEnded(int socket) {
    SSL* tls = std::exchange(transferTls_, nullptr);
    const int port = std::exchange(transferPort_, 0);
    socket_ = socket;
    if (socket_ < 0) return true;
    const bool clean =
        port != 0 && localPortOf(socket_) == port && !(tls != nullptr && SSL_has_pending(tls) == 1);
    if (!clean) socket_ = -1;
    return clean;
}

// What waits on the socket is TLS records, and under TLS 1.3 every record after the handshake
// travels as application data with its real type sealed inside: a look at the socket cannot
// tell stray bytes from the upstream's close_notify or from a post-handshake message (a
// session ticket, a key update), and all of them cost the connection. A close_notify (or the
// end of the stream, or a reset) means that the upstream has closed it: libcurl would send
// the request all the same and only retry on a new connection once the read ended. A ticket
// or a key update leaves the connection usable and costs one handshake; OpenSSL servers send
// their tickets right after the handshake, before any reply, so the client has taken them in
// with its first reply (the test upstream's connections carry every exchange, one after
// another, with nothing waiting between them).
bool keptConnection::idle() const {
    if (socket_ < 0) return true;
    pollfd waiting{socket_, POLLIN, 0};
    return poll(&waiting, 1, 0) == 0;  // input, an end, an error, or a failed poll: not idle
}

void keptConnection::forget() {
    socket_ = -1;
}

}  // namespace qstats::stats
