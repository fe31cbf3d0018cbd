#include "server/listener.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

namespace kv::server {
namespace {

// How often each loop looks for connections past their deadline.
constexpr auto kSweepInterval = std::chrono::seconds(1);

PeerAddress peerAddress(const net::ip::address& addr) {
  return addr.is_v6() ? addr.to_v6().to_bytes()
                      : net::ip::make_address_v6(net::ip::v4_mapped, addr.to_v4()).to_bytes();
}

bool isLoopback(const net::ip::address& addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6()).is_loopback();
  }
  return addr.is_loopback();
}

}  // namespace

LoopPool::LoopPool(unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    m_loops.push_back(std::make_unique<Loop>());
    // A loop without connections waits for the next one instead of returning.
    m_idle.push_back(net::make_work_guard(m_loops.back()->context));
  }
}

void LoopPool::Run() {
  for (auto& loop : m_loops) sweep(*loop);
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < m_loops.size(); ++i) {
    threads.emplace_back([loop = m_loops[i].get()] { loop->context.run(); });
  }
  m_loops.front()->context.run();
  for (auto& t : threads) t.join();
}

void LoopPool::sweep(Loop& loop) {
  loop.sweeper.expires_after(kSweepInterval);
  loop.sweeper.async_wait([&loop](beast::error_code) {
    auto now = SteadyClock::now();
    // Closing a connection takes it out of the list: walk a copy.
    std::vector<Session*> sessions = loop.sessions;
    for (Session* s : sessions) s->Sweep(now);
    sweep(loop);
  });
}

Listener::Listener(LoopPool& loops, tcp::acceptor acceptor, ServerContext& ctx)
    : m_loops(loops),
      m_acceptor(std::move(acceptor)),
      m_ctx(ctx),
      m_needsKey(ctx.handler.VisitorsNeedKey()),
      m_retry(m_acceptor.get_executor()) {}

void Listener::Accept() {
  Loop& loop = m_loops.Next();
  m_acceptor.async_accept(loop.context, [self = shared_from_this(), &loop](beast::error_code ec,
                                                                           AcceptedSocket socket) {
    self->onAccept(ec, std::move(socket), loop);
  });
}

void Listener::Resume() {
  net::post(m_acceptor.get_executor(), [self = shared_from_this()] {
    if (!self->m_paused) return;
    self->m_paused = false;
    self->Accept();
  });
}

void Listener::onAccept(beast::error_code ec, AcceptedSocket socket, Loop& loop) {
  if (ec) {
    // Out of descriptors or a connection reset before accept: wait a moment and go on.
    m_retry.expires_after(std::chrono::milliseconds(50));
    m_retry.async_wait([self = shared_from_this()](beast::error_code) { self->Accept(); });
    return;
  }
  auto peer = socket.remote_endpoint(ec);
  ConnectionBudget::Slot slot;
  // A peer past its budget is turned away at once (the socket closes with this scope):
  // serving it would cost the others.
  if (!ec && m_ctx.connections.Open(slot, peerAddress(peer.address()), isLoopback(peer.address()),
                                    m_needsKey)) {
    std::make_shared<Session>(std::move(socket), m_ctx, loop, slot, peer)->Start();
  }
  // At the total, further clients wait in the backlog until a connection closes.
  if (m_ctx.connections.Full()) {
    m_paused = true;
    return;
  }
  Accept();
}

Result<tcp::acceptor> Listen(net::io_context& ioc, const std::string& addr) {
  auto fail = [&](const std::string& why) {
    return Error{fmt::format("listen tcp {}: {}", addr, why)};
  };
  auto parsed = config::ParseListenAddr(addr);
  if (!parsed) return fail(parsed.error().message);
  const std::string& host = parsed->Host;
  const auto port = static_cast<unsigned short>(parsed->Port);

  beast::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  if (host.empty()) {
    endpoints.emplace_back(tcp::v6(), port);
    endpoints.emplace_back(tcp::v4(), port);
  } else {
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
    if (ec) return fail(ec.message());
    for (const auto& r : results) endpoints.push_back(r.endpoint());
    // Like most servers, prefer IPv4 when a name gives both.
    std::stable_partition(endpoints.begin(), endpoints.end(),
                          [](const tcp::endpoint& e) { return e.address().is_v4(); });
  }
  std::string lastError = "no address";
  for (const auto& ep : endpoints) {
    tcp::acceptor acceptor(ioc);
    acceptor.open(ep.protocol(), ec);
    if (ec) {
      lastError = ec.message();
      continue;
    }
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (ep.address().is_v6() && host.empty()) acceptor.set_option(net::ip::v6_only(false), ec);
    acceptor.bind(ep, ec);
    if (ec) {
      lastError = "bind: " + ec.message();
      continue;
    }
    acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      lastError = "listen: " + ec.message();
      continue;
    }
    return acceptor;
  }
  return fail(lastError);
}

}  // namespace kv::server
