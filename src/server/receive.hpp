#pragma once

// Private to the server package: a connection's socket, and the read of what its client sends.

#include <cstddef>
#include <memory>

#include <boost/version.hpp>

#include "server/beast.hpp"

// Where the reactor's interface is the one known here (epoll, as Boost 1.74 has it), a
// request is read by an operation of our own on the loop's reactor instead of the socket's
// read. After an answer the client has sent nothing yet: the socket's read tries a receive
// first all the same (one system call that finds nothing, per request), and a wait for
// readiness re-registers the descriptor (another). Our operation skips the try when the last
// receive emptied the socket, so a kept-alive request costs one receive, as it should.
#if defined(BOOST_ASIO_HAS_EPOLL) && BOOST_VERSION / 100 == 1074
#define KV_READ_ON_READINESS 1
#else
#define KV_READ_ON_READINESS 0
#endif

namespace kv::server {

// A connection's socket bound to its loop's own executor type: the type-erased default
// executor costs a virtual dispatch and work-count bookkeeping at every step of every read
// and write, a measurable part of a small answer's time.
using AcceptedSocket = net::basic_stream_socket<tcp, net::io_context::executor_type>;

class Socket : public AcceptedSocket {
 public:
  explicit Socket(AcceptedSocket&& accepted) : AcceptedSocket(std::move(accepted)) {}
#if KV_READ_ON_READINESS
  // The descriptor and its reactor registration, for the readiness read.
  auto& implementation() { return impl_.get_implementation(); }
#endif
};

// What a receive reports to: the connection that owns the socket and the buffer.
class ReceiveClient {
 public:
  // The receive's outcome, on the loop's thread, its bytes already in the buffer.
  virtual void OnReceived(beast::error_code ec) = 0;

 protected:
  ~ReceiveClient() = default;
};

// Receives what a connection's client sends into its buffer, at most one receive pending at
// a time; the same operation serves every receive of the connection.
class Receiver {
 public:
  // `socket` and `buffer` must outlive the receiver.
  Receiver(Socket& socket, beast::flat_buffer& buffer);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Receives at most `limit` bytes once the socket has some, then tells `client`, which the
  // pending receive keeps alive.
  void Receive(std::shared_ptr<ReceiveClient> client, std::size_t limit);

  // The socket may hold bytes no readiness event will report (the loop has polled since the
  // last receive emptied it): the next receive tries at once.
  void MayHaveData() { m_mayHaveData = true; }

 private:
  class Op;
  Socket& m_socket;
  beast::flat_buffer& m_buffer;
  // False only while the last receive emptied the socket and the loop has not polled since.
  bool m_mayHaveData = true;
#if KV_READ_ON_READINESS
  std::unique_ptr<Op> m_op;
#endif
};

}  // namespace kv::server
