#include "server/server.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/version.hpp>

#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/net.hpp"
#include "platform/processors.hpp"
#include "platform/sendfile.hpp"
#include "platform/text.hpp"
#include "server/beast.hpp"
#include "server/router.hpp"

namespace kv::server {
namespace {

constexpr std::size_t kHeaderLimit = 1 << 20;
constexpr std::size_t kBodyLimit = 1 << 20;

using SteadyClock = std::chrono::steady_clock;

// A client that has not sent a whole request this long after connecting, or after the first
// byte of its next request, holds a connection for nothing: close it.
constexpr auto kRequestTimeout = std::chrono::seconds(15);
// How long a kept-alive connection may wait for its next request.
constexpr auto kIdleTimeout = std::chrono::seconds(75);
// How long the socket may take no part of an answer before the client counts as gone.
constexpr auto kSendTimeout = std::chrono::seconds(60);
// How often each loop looks for connections past their deadline.
constexpr auto kSweepInterval = std::chrono::seconds(1);
// Connections served at once; further ones wait in the listen backlog.
constexpr std::size_t kMaxConnections = 4096;
// The most one connection sends per turn before the loop serves the others: a 29 MB answer
// sent whole would hold its loop while other clients wait.
constexpr std::size_t kSendTurn = std::size_t{256} * 1024;
// Bodies up to this size are copied after the head and sent with it as one buffer.
constexpr std::size_t kBodyInHead = 4096;
// The most one receive asks for.
constexpr std::size_t kReadSize = std::size_t{64} * 1024;

// The status line needs some phrase; a code without a standard one gets a neutral word.
std::string_view reasonPhrase(int status) {
  std::string_view text = platform::HttpStatusText(status);
  return text.empty() ? std::string_view("Unknown") : text;
}

// The Date header, formatted at most once a second per thread.
const std::string& httpDate() {
  thread_local std::time_t cachedAt = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    cached = platform::FormatHTTPDate(now);
    cachedAt = now;
  }
  return cached;
}

template <typename Number>
void appendNumber(std::string& out, Number n) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

// Splits a request target into its decoded path and raw query, and gives the authority of an
// absolute target ("http://host:port/path"); false when malformed.
bool parseTarget(std::string_view target, std::string& path, std::string& query,
                 std::optional<std::string_view>& authority) {
  authority.reset();
  if (platform::HasPrefixFoldASCII(target, "http://") ||
      platform::HasPrefixFoldASCII(target, "https://")) {
    auto start = target.find("://") + 3;
    auto slash = target.find('/', start);
    authority = target.substr(start, slash == std::string_view::npos ? slash : slash - start);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (target.empty() || target.front() != '/') return false;
  auto q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  if (q == std::string_view::npos) {
    query.clear();
  } else {
    query.assign(target.substr(q + 1));
  }
  if (auto hash = query.find('#'); hash != std::string::npos) query.erase(hash);
  auto decoded = platform::PercentDecode(rawPath);
  if (!decoded) return false;
  path = std::move(*decoded);
  return true;
}

// Reads a request's head straight into the connection's Request, reused from one request to
// the next: once its strings have grown, a kept-alive client's requests allocate nothing here,
// where the library's message type allocated its target and each field anew, kept them in a
// tree, and was then copied out. No answer reads a body: it is parsed within the limit and
// dropped.
class RequestReader : public http::basic_parser<true> {
 public:
  // A field's name or value is held to what the library's message type holds (64 KiB): such a
  // field is refused as before, 431, though within the 1 MiB header limit.
  static constexpr std::size_t kFieldLimit = 0xFFFF - 2;

  RequestReader(Request& req, std::string& target) : m_req(req), m_target(target) {}

  unsigned Version() const { return m_version; }

 private:
  void on_request_impl(http::verb /*method*/, beast::string_view methodString,
                       beast::string_view target, int version, beast::error_code& /*ec*/) override {
    m_req.method.assign(methodString);
    m_target.assign(target);
    m_version = static_cast<unsigned>(version);
  }

  void on_response_impl(int /*code*/, beast::string_view /*reason*/, int /*version*/,
                        beast::error_code& ec) override {
    ec = http::error::bad_version;  // never called for a request parser
  }

  void on_field_impl(http::field /*name*/, beast::string_view nameString, beast::string_view value,
                     beast::error_code& ec) override {
    if (nameString.size() > kFieldLimit || value.size() > kFieldLimit) {
      ec = http::error::header_limit;
      return;
    }
    auto& headers = m_req.headers;
    if (m_fields < headers.size()) {
      headers[m_fields].first.assign(nameString);
      headers[m_fields].second.assign(value);
    } else {
      headers.emplace_back(nameString, value);
    }
    ++m_fields;
  }

  void on_header_impl(beast::error_code& /*ec*/) override { m_req.headers.resize(m_fields); }

  void on_body_init_impl(const boost::optional<std::uint64_t>& /*length*/,
                         beast::error_code& /*ec*/) override {}

  std::size_t on_body_impl(beast::string_view body, beast::error_code& /*ec*/) override {
    return body.size();
  }

  void on_chunk_header_impl(std::uint64_t /*size*/, beast::string_view /*extensions*/,
                            beast::error_code& /*ec*/) override {}

  std::size_t on_chunk_body_impl(std::uint64_t /*remain*/, beast::string_view body,
                                 beast::error_code& /*ec*/) override {
    return body.size();
  }

  void on_finish_impl(beast::error_code& /*ec*/) override {}

  Request& m_req;
  std::string& m_target;
  unsigned m_version = 11;
  std::size_t m_fields = 0;  // of this request, at the front of m_req.headers
};

// Blocking work runs on two pools: catalogue reads (one load per file version, so few threads
// serve) and COS checks, which may wait on a slow bucket for a long time and so get pools of
// their own; neither holds up the other or the I/O threads.
struct Shared {
  Handler handler;
  net::thread_pool fileWork{2};
  net::thread_pool networkWork{16};
  // Connections open now; the listener stops accepting at kMaxConnections.
  std::atomic<std::size_t> connections{0};
  // Called, on any thread, when a connection closes while the count stood at the cap.
  std::function<void()> onSlotFreed;
  explicit Shared(const config::Config& cfg) : handler(cfg) {}
};

class Session;

// A connection's socket bound to its loop's own executor type: the type-erased default
// executor costs a virtual dispatch and work-count bookkeeping at every step of every read
// and write, a measurable part of a small answer's time.
using AcceptedSocket = net::basic_stream_socket<tcp, net::io_context::executor_type>;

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

class Socket : public AcceptedSocket {
 public:
  explicit Socket(AcceptedSocket&& accepted) : AcceptedSocket(std::move(accepted)) {}
#if KV_READ_ON_READINESS
  // The descriptor and its reactor registration, for the read operation.
  auto& implementation() { return impl_.get_implementation(); }
#endif
};

// One event loop with the connections it serves. Its sweeper closes connections past their
// deadline once a second: a deadline is then a number each step sets, not a timer to re-arm.
struct Loop {
  net::io_context context{1};
  std::vector<Session*> sessions;  // touched only on this loop's thread
  net::steady_timer sweeper{context};
#if KV_READ_ON_READINESS
  net::detail::epoll_reactor& reactor = net::use_service<net::detail::epoll_reactor>(context);
#endif
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(AcceptedSocket socket, Shared& shared, Loop& loop)
      : m_socket(std::move(socket)), m_shared(shared), m_loop(loop) {}

  ~Session() {
    if (m_registered) std::erase(m_loop.sessions, this);
    if (m_shared.connections.fetch_sub(1) == kMaxConnections && m_shared.onSlotFreed) {
      m_shared.onSlotFreed();
    }
  }

  // Called on the accepting thread: everything else happens on the connection's own loop.
  void Start() {
    net::dispatch(m_socket.get_executor(), [self = shared_from_this()] { self->begin(); });
  }

  // The sweeper's check, on the loop's thread.
  void Sweep(SteadyClock::time_point now) {
    // The next request's first bytes have come: from now on it has kRequestTimeout to finish.
    if (m_phase == Phase::kIdle && m_buffer.size() > 0) {
      m_phase = Phase::kRequest;
      m_deadline = now + kRequestTimeout;
    }
    if (now >= m_deadline) closeSocket();
  }

 private:
  enum class Phase { kRequest, kIdle, kWorking, kSending };

  void begin() {
    m_loop.sessions.push_back(this);
    m_registered = true;
    m_phase = Phase::kRequest;
    m_deadline = SteadyClock::now() + kRequestTimeout;
    beast::error_code ec;
    auto ep = m_socket.remote_endpoint(ec);
    if (ec) return closeSocket();
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
      addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
    }
    m_req.peerIsLoopback = addr.is_loopback();
    m_req.remoteAddr = addr.is_v6() ? fmt::format("[{}]:{}", addr.to_string(), ep.port())
                                    : fmt::format("{}:{}", addr.to_string(), ep.port());
    m_socket.set_option(tcp::no_delay(true), ec);
    // Answers are written straight from the handler (sendTurn): without this a write the
    // socket cannot take at once would block the loop.
    m_socket.non_blocking(true, ec);
    if (ec) return closeSocket();
    doRead();
  }

  void doRead() {
    m_parser.emplace(m_req, m_target);
    m_parser->header_limit(kHeaderLimit);
    m_parser->body_limit(kBodyLimit);
    readRequest();
  }

  // Parses what the buffer holds and reads more until the request is whole: the library's
  // composed read does the same through two layers of intermediate handlers with their own
  // work tracking, a visible part of a small answer's time.
  void readRequest() {
    for (;;) {
      if (m_buffer.size() > 0) {
        beast::error_code ec;
        std::size_t used = m_parser->put(m_buffer.data(), ec);
        m_buffer.consume(used);
        if (ec && ec != http::error::need_more) return onRead(ec);
        if (!ec && m_parser->is_done()) return onRead({});
        // Progress without an error (the head done, the body next): parse on.
        if (!ec && used > 0 && m_buffer.size() > 0) continue;
      }
      return startReceive();
    }
  }

  // A receive's outcome, its bytes already in the buffer.
  void onReceived(beast::error_code ec) {
    if (ec == net::error::eof) {
      if (!m_parser->got_some()) return onRead(http::error::end_of_stream);
      // A request that ends with the connection (a body without a length) is whole now.
      m_parser->put_eof(ec);
      return onRead(ec);
    }
    if (ec) return onRead(ec);
    readRequest();
  }

#if KV_READ_ON_READINESS
  // Receives into the session's buffer when the reactor reports the socket readable, or at
  // once when it may already hold bytes. At most one is pending per session, so the session
  // keeps one and reuses it.
  class ReceiveOp : public net::detail::reactor_op {
   public:
    ReceiveOp() : reactor_op(beast::error_code(), &ReceiveOp::perform, &ReceiveOp::complete) {}

    void Start(std::shared_ptr<Session> session) {
      Session& s = *session;
      m_session = std::move(session);
      ec_ = {};
      bytes_transferred_ = 0;
      auto& impl = s.m_socket.implementation();
      m_starting = true;
      s.m_loop.reactor.start_op(net::detail::epoll_reactor::read_op, impl.socket_,
                                impl.reactor_data_, this, false, true);
      m_starting = false;
    }

   private:
    static status perform(reactor_op* base) {
      auto* op = static_cast<ReceiveOp*>(base);
      Session& s = *op->m_session;
      if (op->m_starting && !s.m_mayHaveData) return not_done;
      std::size_t room = beast::read_size(s.m_buffer, kReadSize);
      std::size_t n = s.m_socket.read_some(s.m_buffer.prepare(room), op->ec_);
      if (op->ec_ == net::error::would_block || op->ec_ == net::error::try_again) {
        op->ec_ = {};
        return not_done;
      }
      s.m_buffer.commit(n);
      // A receive answering a readiness event that did not fill its room took all the socket
      // held, and its handler runs before the loop polls again: bytes that come later raise
      // an event of their own. A receive tried at once completes only after the loop has
      // polled, which may have taken such an event with no one waiting for it.
      s.m_mayHaveData = op->m_starting || n == room;
      return done;
    }

    // The outcome is the operation's own: the reactor passes the readiness event's, not it.
    static void complete(void* owner, net::detail::operation* base, const beast::error_code& /*ec*/,
                         std::size_t /*bytes*/) {
      auto* op = static_cast<ReceiveOp*>(base);
      std::shared_ptr<Session> self = std::move(op->m_session);
      // Without an owner the loop is being destroyed: only let go of the session.
      if (owner) self->onReceived(op->ec_);
    }

    std::shared_ptr<Session> m_session;  // while pending
    bool m_starting = false;
  };

  void startReceive() { m_receive.Start(shared_from_this()); }
#else
  void startReceive() {
    std::size_t room = beast::read_size(m_buffer, kReadSize);
    m_socket.async_read_some(m_buffer.prepare(room),
                             [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                               self->m_buffer.commit(n);
                               self->onReceived(ec);
                             });
  }
#endif

  void onRead(beast::error_code ec) {
    if (ec) {
      static const auto& httpCategory =
          http::make_error_code(http::error::end_of_stream).category();
      if (ec == http::error::end_of_stream || ec.category() != httpCategory) return closeSocket();
      int status = ec == http::error::header_limit ? 431
                   : ec == http::error::body_limit ? 413
                                                   : 400;
      return sendBare(status);
    }
    // The request and the response are the connection's own, reused from one request to the
    // next with the memory they took: a kept-alive client's requests allocate little.
    Request& req = m_req;
    std::optional<std::string_view> authority;
    if (!parseTarget(m_target, req.path, req.rawQuery, authority)) return sendBare(400);
    if (authority) {
      // An absolute target names the host itself, and that name, not the field, is the one
      // the request is for.
      std::erase_if(req.headers, [](const auto& field) {
        return platform::EqualFoldASCII(field.first, "Host");
      });
      req.headers.emplace_back("Host", *authority);
    }
    m_keepAlive = m_parser->keep_alive();
    m_http10 = m_parser->Version() == 10;
    m_head = req.method == "HEAD";

    m_resp.Reset();
    m_shared.handler.Serve(req, m_resp);
    if (m_resp.deferred) {
      m_phase = Phase::kWorking;
      m_deadline = SteadyClock::time_point::max();
      m_mayHaveData = true;
      auto& pool = m_resp.deferredWait == Response::Wait::kNetwork ? m_shared.networkWork
                                                                   : m_shared.fileWork;
      net::post(pool, [self = shared_from_this()] {
        auto work = std::move(self->m_resp.deferred);
        self->m_resp.deferred = nullptr;
        work(self->m_resp);
        net::post(self->m_socket.get_executor(), [self] { self->write(); });
      });
      return;
    }
    write();
  }

  void write() {
    if (!m_socket.is_open()) return onWrite(net::error::operation_aborted);
    m_phase = Phase::kSending;
    m_headText.clear();
    // Plain appends: a formatting call per line cost more than the rest of writing the head.
    m_headText += "HTTP/1.1 ";
    appendNumber(m_headText, m_resp.status);
    m_headText += ' ';
    m_headText += reasonPhrase(m_resp.status);
    m_headText += "\r\n";
    m_resp.AppendHeaderLines(m_headText);
    // A 304 has no body and must not claim a length other than the full answer's: leave it out.
    if (m_resp.status != 304) {
      m_headText += "Content-Length: ";
      appendNumber(m_headText, m_resp.BodySize());
      m_headText += "\r\n";
    }
    m_headText += "Date: ";
    m_headText += httpDate();
    m_headText += "\r\n";
    if (!m_keepAlive) {
      m_headText += "Connection: close\r\n";
    } else if (m_http10) {
      m_headText += "Connection: keep-alive\r\n";
    }
    m_headText += "\r\n";

    m_sent = 0;
    const auto& body = m_resp.body();
    if (!m_head && body.size() == 1 && body.front().file >= 0) return sendFile();

    // A small body joins the head: one buffer goes out with a plain send, where a gathered
    // write has the kernel copy in a message header and its list of pieces as well.
    if (!m_head && m_resp.BodySize() <= kBodyInHead) {
      for (const auto& chunk : body) m_headText.append(chunk.data, chunk.size);
      m_resp.ClearBody();
    }
    m_total = m_headText.size();
    if (!m_head) m_total += m_resp.BodySize();
    sendTurn();
  }

  // Sends the next turn of the head and the body from memory: at most kSendTurn bytes, head
  // and body in one gathered write (split writes stall on delayed ACKs).
  void sendTurn() {
    m_deadline = SteadyClock::now() + kSendTimeout;
    m_buffers.clear();
    std::size_t skip = m_sent;
    std::size_t room = kSendTurn;
    auto add = [&](const char* data, std::size_t size) {
      if (skip >= size) {
        skip -= size;
        return;
      }
      std::size_t take = std::min(size - skip, room);
      if (take > 0) m_buffers.emplace_back(data + skip, take);
      room -= take;
      skip = 0;
    };
    add(m_headText.data(), m_headText.size());
    if (!m_head) {
      for (const auto& chunk : m_resp.body()) {
        if (room == 0) break;
        add(chunk.data, chunk.size);
      }
    }
    // The socket is non-blocking: a small answer leaves in this one call, with no round
    // through the loop; what the socket does not take waits until it can take more.
    beast::error_code ec;
    std::size_t n = m_buffers.size() == 1 ? m_socket.write_some(m_buffers.front(), ec)
                                          : m_socket.write_some(m_buffers, ec);
    if (ec && ec != net::error::would_block && ec != net::error::try_again) return onWrite(ec);
    if (!ec) {
      m_sent += n;
      if (m_sent >= m_total) return onWrite({});
    }
    // The rest goes on a later turn, and the loop polls in between.
    m_mayHaveData = true;
    if (!ec) {
      if (n == turnSize()) {
        // A whole turn went: back of the loop's queue, so the other connections' work runs
        // first.
        net::post(m_socket.get_executor(), [self = shared_from_this()] { self->sendTurn(); });
        return;
      }
    }
    m_socket.async_wait(Socket::wait_write, [self = shared_from_this()](beast::error_code e) {
      if (e) return self->onWrite(e);
      self->sendTurn();
    });
  }

  std::size_t turnSize() const {
    std::size_t n = 0;
    for (const auto& b : m_buffers) n += b.size();
    return n;
  }

  // A body that a file holds goes from the file to the socket without a copy through our
  // memory, the head leaving with its first bytes as in the gathered write. The socket is
  // non-blocking: send a turn's worth, then let the loop serve others, and wait when the
  // socket takes no more.
  void sendFile() {
    m_mayHaveData = true;
    if (!m_socket.native_non_blocking()) {
      beast::error_code ec;
      m_socket.native_non_blocking(true, ec);
      if (ec) return onWrite(ec);
    }
    continueFile();
  }

  void continueFile() {
    if (!m_socket.is_open()) return onWrite(net::error::operation_aborted);
    m_deadline = SteadyClock::now() + kSendTimeout;
    const BodyChunk& chunk = m_resp.body().front();
    const std::size_t headDone = std::min(m_sent, m_headText.size());
    const std::size_t fileDone = m_sent - headDone;
    std::string_view head = std::string_view(m_headText).substr(headDone);
    std::size_t fileTurn =
        std::min(chunk.size - fileDone, head.size() >= kSendTurn ? 0 : kSendTurn - head.size());
    auto progress =
        platform::SendFileRange(m_socket.native_handle(), head, chunk.file, fileDone, fileTurn);
    // The peer went away or the file failed: either way this connection cannot go on.
    if (!progress) return onWrite(net::error::broken_pipe);
    m_sent += progress->sent;
    if (m_sent >= m_headText.size() + chunk.size) return onWrite({});
    // A file shorter than its answer claims: the answer cannot be finished.
    if (progress->sent == 0 && !progress->wouldBlock) return onWrite(net::error::broken_pipe);
    if (!progress->wouldBlock) {
      net::post(m_socket.get_executor(), [self = shared_from_this()] { self->continueFile(); });
      return;
    }
    m_socket.async_wait(Socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->onWrite(ec);
      self->continueFile();
    });
  }

  void onWrite(beast::error_code ec) {
    // Lets go of the body's buffers at once; the fields' memory stays for the next answer.
    m_resp.Reset();
    if (ec || !m_keepAlive) return closeSocket();
    // A request already under way (pipelined) has the request limit; otherwise the
    // connection waits idle for the next.
    if (m_buffer.size() > 0) {
      m_phase = Phase::kRequest;
      m_deadline = SteadyClock::now() + kRequestTimeout;
    } else {
      m_phase = Phase::kIdle;
      m_deadline = SteadyClock::now() + kIdleTimeout;
    }
    doRead();
  }

  // Answers a request the parser could not read, then closes the connection.
  void sendBare(int status) {
    m_phase = Phase::kSending;
    m_deadline = SteadyClock::now() + kSendTimeout;
    m_headText = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
        "Content-Length: {}\r\n\r\n{} {}",
        status, reasonPhrase(status), 4 + reasonPhrase(status).size(), status,
        reasonPhrase(status));
    net::async_write(
        m_socket, net::buffer(m_headText),
        [self = shared_from_this()](beast::error_code, std::size_t) { self->closeSocket(); });
  }

  // Closing cancels whatever waits on the socket; those handlers then end the session.
  void closeSocket() {
    if (m_registered) {
      std::erase(m_loop.sessions, this);
      m_registered = false;
    }
    beast::error_code ec;
    m_socket.shutdown(Socket::shutdown_send, ec);
    m_socket.close(ec);
  }

  Socket m_socket;
  Shared& m_shared;
  Loop& m_loop;
  bool m_registered = false;
  Phase m_phase = Phase::kRequest;
  SteadyClock::time_point m_deadline = SteadyClock::time_point::max();
  beast::flat_buffer m_buffer;
  std::optional<RequestReader> m_parser;
  std::string m_target;  // the request's target as sent, read by RequestReader
  Request m_req;
  bool m_keepAlive = true;
  bool m_http10 = false;
  bool m_head = false;
  // False only while the last receive emptied the socket and the loop has not polled since.
  bool m_mayHaveData = true;
#if KV_READ_ON_READINESS
  ReceiveOp m_receive;
#endif
  Response m_resp;
  std::string m_headText;
  std::vector<net::const_buffer> m_buffers;
  std::size_t m_sent = 0;   // of the head and the body
  std::size_t m_total = 0;  // head and body from memory
};

// One event loop per thread, each serving the connections it was given. A connection's
// handlers then always run on one thread, without a strand, and no thread has to wake another
// to hand over work: with one loop shared by all threads the processor sat idle for part of
// each handover.
class LoopPool {
 public:
  explicit LoopPool(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      m_loops.push_back(std::make_unique<Loop>());
      // A loop without connections waits for the next one instead of returning.
      m_idle.push_back(net::make_work_guard(m_loops.back()->context));
    }
  }

  net::io_context& First() { return m_loops.front()->context; }

  // The loop for a new connection, each in turn.
  Loop& Next() { return *m_loops[m_next++ % m_loops.size()]; }

  // Runs every loop on a thread of its own, the first on the calling thread.
  void Run() {
    for (auto& loop : m_loops) sweep(*loop);
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < m_loops.size(); ++i) {
      threads.emplace_back([loop = m_loops[i].get()] { loop->context.run(); });
    }
    m_loops.front()->context.run();
    for (auto& t : threads) t.join();
  }

 private:
  static void sweep(Loop& loop) {
    loop.sweeper.expires_after(kSweepInterval);
    loop.sweeper.async_wait([&loop](beast::error_code) {
      auto now = SteadyClock::now();
      // Closing a connection takes it out of the list: walk a copy.
      std::vector<Session*> sessions = loop.sessions;
      for (Session* s : sessions) s->Sweep(now);
      sweep(loop);
    });
  }

  std::vector<std::unique_ptr<Loop>> m_loops;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> m_idle;
  std::size_t m_next = 0;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(LoopPool& loops, tcp::acceptor acceptor, Shared& shared)
      : m_loops(loops),
        m_acceptor(std::move(acceptor)),
        m_shared(shared),
        m_retry(m_acceptor.get_executor()) {}

  void Accept() {
    Loop& loop = m_loops.Next();
    m_acceptor.async_accept(loop.context, [self = shared_from_this(), &loop](
                                              beast::error_code ec, AcceptedSocket socket) {
      self->onAccept(ec, std::move(socket), loop);
    });
  }

  // A connection closed while the count stood at the cap: accept again if we stopped.
  void Resume() {
    net::post(m_acceptor.get_executor(), [self = shared_from_this()] {
      if (!self->m_paused) return;
      self->m_paused = false;
      self->Accept();
    });
  }

 private:
  void onAccept(beast::error_code ec, AcceptedSocket socket, Loop& loop) {
    if (ec) {
      // Out of descriptors or a connection reset before accept: wait a moment and go on.
      m_retry.expires_after(std::chrono::milliseconds(50));
      m_retry.async_wait([self = shared_from_this()](beast::error_code) { self->Accept(); });
      return;
    }
    m_shared.connections.fetch_add(1);
    std::make_shared<Session>(std::move(socket), m_shared, loop)->Start();
    // At the cap, further clients wait in the backlog until a connection closes.
    if (m_shared.connections.load() >= kMaxConnections) {
      m_paused = true;
      return;
    }
    Accept();
  }

  LoopPool& m_loops;
  tcp::acceptor m_acceptor;
  Shared& m_shared;
  net::steady_timer m_retry;
  bool m_paused = false;  // touched only on the acceptor's thread
};

// Many idle keep-alive connections each hold a descriptor: allow as many as the system lets us.
void raiseOpenFileLimit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
#ifdef __APPLE__
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_cur, OPEN_MAX);
#endif
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

Result<tcp::acceptor> listen(net::io_context& ioc, const std::string& addr) {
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

}  // namespace

void StartWebServer(const config::Config& cfg, const std::function<void()>& onListening) {
  fmt::print("🌐 Web服务器启动成功！\n");
  fmt::print("📍 访问地址: http://{}{}\n", cfg.ListenAddr, cfg.BasePath);
  fmt::print("💡 提示: 使用 Ctrl+C 停止服务器\n");
  fmt::print("🔒 安全模式已启用：路径验证、安全头、请求限制\n");
  std::fflush(stdout);

  raiseOpenFileLimit();
  // These live as long as the process: the server never stops by itself.
  auto* loops = new LoopPool(std::max(2u, platform::UsableProcessors()));
  auto acceptor = listen(loops->First(), cfg.ListenAddr);
  if (!acceptor) platform::LogFatal(acceptor.error().message);
  auto* shared = new Shared(cfg);
  shared->handler.PrepareCatalogue();
  auto listener = std::make_shared<Listener>(*loops, std::move(*acceptor), *shared);
  shared->onSlotFreed = [listener] { listener->Resume(); };
  listener->Accept();
  if (onListening) onListening();

  loops->Run();
  platform::LogFatal("web server stopped");
}

}  // namespace kv::server
