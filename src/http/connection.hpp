// One client connection: reads requests, routes them, writes the replies in order.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>

#include "http/router.hpp"

namespace qstats::http {

// The largest request header block; a larger one gets 431 and the connection closes.
inline constexpr std::size_t kHeaderLimit = 1 << 20;
// How much of a request body that nobody reads is discarded after the reply to keep the
// connection; past this the connection closes instead.
inline constexpr std::size_t kDiscardLimit = 256 << 10;

// Serves the connection until the peer closes it, a request asks for the close, or a
// read or write fails; failures end this connection only. Handlers run on the
// connection's executor, except offloaded work (ReplyWriter::offload), which runs on
// `blocking` while the connection waits.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket,
                                             const Router& router,
                                             boost::asio::thread_pool::executor_type blocking);

}  // namespace qstats::http
