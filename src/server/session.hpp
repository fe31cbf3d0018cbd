#pragma once

// Private to the server package: one client connection, from its first byte to its close.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "server/beast.hpp"
#include "server/connection_limits.hpp"
#include "server/receive.hpp"
#include "server/request_reader.hpp"
#include "server/router.hpp"
#include "server/work_pools.hpp"

namespace kv::server {

using SteadyClock = std::chrono::steady_clock;

// What every connection of the server shares.
struct ServerContext {
  explicit ServerContext(const config::Config& cfg);

  Handler handler;
  WorkPools pools;
  ConnectionBudget connections;
  HeadBudget heads;
  // Called, on any thread, when a connection closes while all stood at the budget's total.
  std::function<void()> onSlotFreed;
};

class Session;

// One event loop with the connections it serves. Its sweeper closes connections past their
// deadline once a second: a deadline is then a number each step sets, not a timer to re-arm.
struct Loop {
  net::io_context context{1};
  std::vector<Session*> sessions;  // touched only on this loop's thread
  net::steady_timer sweeper{context};
};

// Reads a request, hands it to the handler (and its blocking work to the pool it needs),
// writes the answer, and keeps the connection alive for the next.
class Session final : public std::enable_shared_from_this<Session>, public ReceiveClient {
 public:
  // `slot` is the connection's share of `ctx.connections`, already taken for `peer`.
  Session(AcceptedSocket socket, ServerContext& ctx, Loop& loop, ConnectionBudget::Slot slot,
          tcp::endpoint peer);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Called on the accepting thread: everything else happens on the connection's own loop.
  void Start();

  // The sweeper's check, on the loop's thread.
  void Sweep(SteadyClock::time_point now);

  void OnReceived(beast::error_code ec) override;

 private:
  enum class Phase { kRequest, kIdle, kWorking, kSending };

  void begin();
  void doRead();
  void readRequest();
  void holdHead(std::size_t bytes);
  void onRead(beast::error_code ec);
  void serve();
  void write();
  void sendTurn();
  std::size_t turnSize() const;
  void sendFile();
  void continueFile();
  void onWrite(beast::error_code ec);
  void sendBare(int status);
  void closeSocket();

  Socket m_socket;
  ServerContext& m_ctx;
  Loop& m_loop;
  ConnectionBudget::Slot m_slot;
  tcp::endpoint m_peer;
  bool m_registered = false;
  Phase m_phase = Phase::kRequest;
  SteadyClock::time_point m_deadline = SteadyClock::time_point::max();
  beast::flat_buffer m_buffer;
  Receiver m_receiver{m_socket, m_buffer};
  bool m_headHeld = false;  // m_buffer counts in m_ctx.heads
  std::optional<RequestReader> m_parser;
  std::string m_target;  // the request's target as sent, read by RequestReader
  Request m_req;
  bool m_keepAlive = true;
  bool m_http10 = false;
  bool m_head = false;
  Response m_resp;
  std::string m_headText;
  std::vector<net::const_buffer> m_buffers;
  std::size_t m_sent = 0;   // of the head and the body
  std::size_t m_total = 0;  // head and body from memory
};

}  // namespace kv::server
