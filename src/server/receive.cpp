#include "server/receive.hpp"

#include <utility>

namespace kv::server {

#if KV_READ_ON_READINESS

// Receives into the buffer when the reactor reports the socket readable, or at once when it
// may already hold bytes.
class Receiver::Op : public net::detail::reactor_op {
 public:
  explicit Op(Receiver& owner)
      : reactor_op(beast::error_code(), &Op::perform, &Op::complete),
        m_owner(owner),
        m_reactor(net::use_service<net::detail::epoll_reactor>(
            net::query(owner.m_socket.get_executor(), net::execution::context))) {}

  void Start(std::shared_ptr<ReceiveClient> client, std::size_t limit) {
    m_client = std::move(client);
    m_limit = limit;
    ec_ = {};
    bytes_transferred_ = 0;
    auto& impl = m_owner.m_socket.implementation();
    m_starting = true;
    m_reactor.start_op(net::detail::epoll_reactor::read_op, impl.socket_, impl.reactor_data_, this,
                       false, true);
    m_starting = false;
  }

 private:
  static status perform(reactor_op* base) {
    auto* op = static_cast<Op*>(base);
    Receiver& r = op->m_owner;
    if (op->m_starting && !r.m_mayHaveData) return not_done;
    std::size_t room = beast::read_size(r.m_buffer, op->m_limit);
    std::size_t n = r.m_socket.read_some(r.m_buffer.prepare(room), op->ec_);
    if (op->ec_ == net::error::would_block || op->ec_ == net::error::try_again) {
      op->ec_ = {};
      return not_done;
    }
    r.m_buffer.commit(n);
    // A receive answering a readiness event that did not fill its room took all the socket
    // held, and its handler runs before the loop polls again: bytes that come later raise an
    // event of their own. A receive tried at once completes only after the loop has polled,
    // which may have taken such an event with no one waiting for it.
    r.m_mayHaveData = op->m_starting || n == room;
    return done;
  }

  // The outcome is the operation's own: the reactor passes the readiness event's, not it.
  static void complete(void* owner, net::detail::operation* base, const beast::error_code& /*ec*/,
                       std::size_t /*bytes*/) {
    auto* op = static_cast<Op*>(base);
    std::shared_ptr<ReceiveClient> client = std::move(op->m_client);
    // Without an owner the loop is being destroyed: only let go of the connection.
    if (owner) client->OnReceived(op->ec_);
  }

  Receiver& m_owner;
  net::detail::epoll_reactor& m_reactor;
  std::shared_ptr<ReceiveClient> m_client;  // while pending
  std::size_t m_limit = 0;
  bool m_starting = false;
};

Receiver::Receiver(Socket& socket, beast::flat_buffer& buffer)
    : m_socket(socket), m_buffer(buffer), m_op(std::make_unique<Op>(*this)) {}

Receiver::~Receiver() = default;

void Receiver::Receive(std::shared_ptr<ReceiveClient> client, std::size_t limit) {
  m_op->Start(std::move(client), limit);
}

#else

Receiver::Receiver(Socket& socket, beast::flat_buffer& buffer)
    : m_socket(socket), m_buffer(buffer) {}

Receiver::~Receiver() = default;

void Receiver::Receive(std::shared_ptr<ReceiveClient> client, std::size_t limit) {
  std::size_t room = beast::read_size(m_buffer, limit);
  m_socket.async_read_some(m_buffer.prepare(room),
                           [this, client = std::move(client)](beast::error_code ec, std::size_t n) {
                             m_buffer.commit(n);
                             client->OnReceived(ec);
                           });
}

#endif

}  // namespace kv::server
