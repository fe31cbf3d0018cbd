#pragma once

// Private to the server package: the event loops, and the listener that hands them
// connections.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.hpp"
#include "server/beast.hpp"
#include "server/session.hpp"

namespace kv::server {

// One event loop per thread, each serving the connections it was given. A connection's
// handlers then always run on one thread, without a strand, and no thread has to wake another
// to hand over work: with one loop shared by all threads the processor sat idle for part of
// each handover.
class LoopPool {
 public:
  explicit LoopPool(unsigned count);

  net::io_context& First() { return m_loops.front()->context; }

  // The loop for a new connection, each in turn.
  Loop& Next() { return *m_loops[m_next++ % m_loops.size()]; }

  // Runs every loop on a thread of its own, the first on the calling thread.
  void Run();

 private:
  static void sweep(Loop& loop);

  std::vector<std::unique_ptr<Loop>> m_loops;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> m_idle;
  std::size_t m_next = 0;
};

// Accepts connections and gives each to a loop, within the connection budget: a connection
// past its peer's budget is closed at once, and past the total the listener waits until one
// closes.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(LoopPool& loops, tcp::acceptor acceptor, ServerContext& ctx);

  void Accept();

  // A connection closed while all stood at the total: accept again if we stopped.
  void Resume();

 private:
  void onAccept(beast::error_code ec, AcceptedSocket socket, Loop& loop);

  LoopPool& m_loops;
  tcp::acceptor m_acceptor;
  ServerContext& m_ctx;
  bool m_needsKey;
  net::steady_timer m_retry;
  bool m_paused = false;  // touched only on the acceptor's thread
};

// A socket listening on `addr` ("host:port", an empty host for every interface). Fails with
// "listen tcp ADDR: reason".
Result<tcp::acceptor> Listen(net::io_context& ioc, const std::string& addr);

}  // namespace kv::server
