// One client connection's socket side: waits, reads, sends and parks for its sessionCore.
#pragma once

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>

#include "http/router.hpp"
#include "http/session.hpp"
#include "http/traffic_observer.hpp"

namespace qstats::http {

// Sockets and acceptors bound to an io_context's own executor type rather than the
// type-erased default: each handler and pending operation then carries one pointer for
// its executor instead of a polymorphic wrapper, which idle connections pay for.
using connectionSocket =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;
using connectionAcceptor =
    boost::asio::basic_socket_acceptor<boost::asio::ip::tcp,
                                       boost::asio::io_context::executor_type>;
using connectionTimer =
    boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                      boost::asio::wait_traits<std::chrono::steady_clock>,
                                      boost::asio::io_context::executor_type>;

// The socket side of a sessionCore (which holds the protocol): waits, reads, sends, parks.
// Starts serving the connection and returns at once; it is then served on the socket's
// executor until the peer closes it, a request asks for the close, or a read or write
// fails. Failures, thrown ones included (they are logged), end this connection only.
// Handlers run on the socket's executor, and so does a parked reply's writing once it has
// come back (replyWriter::park). The socket leaves Asio's reactor for the io_context's
// readinessSet, which makes the set if it is not there yet and throws if that fails: make it
// before serving (asio::use_service<readinessSet>). Tells `observer` (if any, which must
// outlive the connection) of its requests and its close. The socket's executor must be an
// io_context that one thread runs; call on that thread.
void serveConnection(connectionSocket socket, const routeTable& router, trafficObserver* observer);

}  // namespace qstats::http
