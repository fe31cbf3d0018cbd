#include "server/session.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "platform/sendfile.hpp"
#include "platform/text.hpp"

namespace kv::server {
namespace {

constexpr std::size_t kHeaderLimit = 1 << 20;
// A visitor from another machine that has not shown the share key gets an answer that tells
// how to get a link, whatever it asks: a head beyond a usual browser's earns it nothing.
constexpr std::size_t kKeylessHeaderLimit = std::size_t{16} * 1024;
constexpr std::size_t kBodyLimit = 1 << 20;

// A client that has not sent a whole request this long after connecting, or after the first
// byte of its next request, holds a connection for nothing: close it.
constexpr auto kRequestTimeout = std::chrono::seconds(15);
// How long a kept-alive connection may wait for its next request.
constexpr auto kIdleTimeout = std::chrono::seconds(75);
// How long the socket may take no part of an answer before the client counts as gone.
constexpr auto kSendTimeout = std::chrono::seconds(60);
// The most one connection sends per turn before the loop serves the others: a 29 MB answer
// sent whole would hold its loop while other clients wait.
constexpr std::size_t kSendTurn = std::size_t{256} * 1024;
// Bodies up to this size are copied after the head and sent with it as one buffer.
constexpr std::size_t kBodyInHead = 4096;
// The most one receive asks for.
constexpr std::size_t kReadSize = std::size_t{64} * 1024;
// A kept-alive connection whose buffer grew past this for a large head gives the memory
// back once that request is done, rather than keep it while idle.
constexpr std::size_t kKeptBuffer = std::size_t{256} * 1024;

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

}  // namespace

ServerContext::ServerContext(const config::Config& cfg)
    : handler(cfg),
      // Other machines get at most 3,584 of the 4,096 connections, a few dozen each, and those
      // without the key 256 together; what loopback is left always serves the owner.
      connections({.total = 4096, .loopbackRoom = 512, .perPeer = 32, .keyless = 256}),
      // Unfinished heads of every connection together: far more than any real clients send,
      // far less than the memory a flood of large heads would take.
      heads(std::size_t{64} << 20) {}

Session::Session(AcceptedSocket socket, ServerContext& ctx, Loop& loop, ConnectionBudget::Slot slot,
                 tcp::endpoint peer)
    : m_socket(std::move(socket)),
      m_ctx(ctx),
      m_loop(loop),
      m_slot(slot),
      m_peer(std::move(peer)) {}

Session::~Session() {
  if (m_registered) std::erase(m_loop.sessions, this);
  if (m_headHeld) (void)m_ctx.heads.Hold(this, {}, 0);
  if (m_ctx.connections.Close(m_slot) && m_ctx.onSlotFreed) m_ctx.onSlotFreed();
}

void Session::Start() {
  net::dispatch(m_socket.get_executor(), [self = shared_from_this()] { self->begin(); });
}

void Session::Sweep(SteadyClock::time_point now) {
  // The next request's first bytes have come: from now on it has kRequestTimeout to finish.
  if (m_phase == Phase::kIdle && m_buffer.size() > 0) {
    m_phase = Phase::kRequest;
    m_deadline = now + kRequestTimeout;
  }
  if (now >= m_deadline) closeSocket();
}

void Session::begin() {
  m_loop.sessions.push_back(this);
  m_registered = true;
  m_phase = Phase::kRequest;
  m_deadline = SteadyClock::now() + kRequestTimeout;
  auto addr = m_peer.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  }
  m_req.peerIsLoopback = m_slot.loopback;
  m_req.remoteAddr = addr.is_v6() ? fmt::format("[{}]:{}", addr.to_string(), m_peer.port())
                                  : fmt::format("{}:{}", addr.to_string(), m_peer.port());
  beast::error_code ec;
  m_socket.set_option(tcp::no_delay(true), ec);
  // Answers are written straight from the handler (sendTurn): without this a write the
  // socket cannot take at once would block the loop.
  m_socket.non_blocking(true, ec);
  if (ec) return closeSocket();
  doRead();
}

void Session::doRead() {
  m_parser.emplace(m_req, m_target);
  m_parser->header_limit(m_slot.keyless ? kKeylessHeaderLimit : kHeaderLimit);
  m_parser->body_limit(kBodyLimit);
  readRequest();
}

// Parses what the buffer holds and reads more until the request is whole: the library's
// composed read does the same through two layers of intermediate handlers with their own
// work tracking, a visible part of a small answer's time.
void Session::readRequest() {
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
    // Only a head that did not come whole in one receive counts against the budget: the
    // usual request never touches it.
    if (!m_parser->is_header_done() && m_buffer.size() > 0) {
      holdHead(m_buffer.capacity());
      if (!m_socket.is_open()) return;
    } else if (m_headHeld) {
      holdHead(0);
    }
    return m_receiver.Receive(shared_from_this(), kReadSize);
  }
}

void Session::holdHead(std::size_t bytes) {
  m_headHeld = bytes > 0;
  auto drop = m_ctx.heads.Hold(this, weak_from_this(), bytes);
  for (auto& weak : drop) {
    auto other = std::static_pointer_cast<Session>(weak.lock());
    if (!other) continue;
    if (other.get() == this) {
      m_headHeld = false;
      closeSocket();
      continue;
    }
    net::post(other->m_socket.get_executor(), [other] { other->closeSocket(); });
  }
}

void Session::OnReceived(beast::error_code ec) {
  if (ec == net::error::eof) {
    if (!m_parser->got_some()) return onRead(http::error::end_of_stream);
    // A request that ends with the connection (a body without a length) is whole now.
    m_parser->put_eof(ec);
    return onRead(ec);
  }
  if (ec) return onRead(ec);
  readRequest();
}

void Session::onRead(beast::error_code ec) {
  if (m_headHeld) holdHead(0);
  if (ec) {
    int status = RefusalStatus(ec);
    if (status == 0 || !m_socket.is_open()) return closeSocket();
    return sendBare(status);
  }
  // The request and the response are the connection's own, reused from one request to the
  // next with the memory they took: a kept-alive client's requests allocate little.
  Request& req = m_req;
  std::optional<std::string_view> authority;
  if (!ParseTarget(m_target, req.path, req.rawQuery, authority)) return sendBare(400);
  if (authority) {
    // An absolute target names the host itself, and that name, not the field, is the one
    // the request is for.
    std::erase_if(req.headers,
                  [](const auto& field) { return platform::EqualFoldASCII(field.first, "Host"); });
    req.headers.emplace_back("Host", *authority);
  }
  m_keepAlive = m_parser->keep_alive();
  m_http10 = m_parser->Version() == 10;
  m_head = req.method == "HEAD";
  serve();
}

void Session::serve() {
  m_resp.Reset();
  bool admitted = m_ctx.handler.Serve(m_req, m_resp);
  if (m_slot.keyless && admitted) m_ctx.connections.KeyShown(m_slot);
  // A refused client has no use for the connection, and one without the key must not keep
  // it: only the link's redirect, which its browser follows at once, leaves it open.
  int status = m_resp.status;
  if (status == 401 || status == 429 || (m_slot.keyless && status != 303)) m_keepAlive = false;
  if (m_resp.deferred) {
    m_phase = Phase::kWorking;
    m_deadline = SteadyClock::time_point::max();
    m_receiver.MayHaveData();
    net::post(m_ctx.pools.For(m_resp.deferred.needs), [self = shared_from_this()] {
      auto deferred = self->m_resp.TakeDeferred();
      deferred.work(self->m_resp);
      net::post(self->m_socket.get_executor(), [self] { self->write(); });
    });
    return;
  }
  write();
}

void Session::write() {
  if (!m_socket.is_open()) return onWrite(net::error::operation_aborted);
  m_phase = Phase::kSending;
  m_headText.clear();
  // Plain appends: a formatting call per line cost more than the rest of writing the head.
  m_headText += "HTTP/1.1 ";
  appendNumber(m_headText, m_resp.status);
  m_headText += ' ';
  m_headText += ReasonPhrase(m_resp.status);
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
void Session::sendTurn() {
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
  m_receiver.MayHaveData();
  if (!ec && n == turnSize()) {
    // A whole turn went: back of the loop's queue, so the other connections' work runs first.
    net::post(m_socket.get_executor(), [self = shared_from_this()] { self->sendTurn(); });
    return;
  }
  m_socket.async_wait(Socket::wait_write, [self = shared_from_this()](beast::error_code e) {
    if (e) return self->onWrite(e);
    self->sendTurn();
  });
}

std::size_t Session::turnSize() const {
  std::size_t n = 0;
  for (const auto& b : m_buffers) n += b.size();
  return n;
}

// A body that a file holds goes from the file to the socket without a copy through our
// memory, the head leaving with its first bytes as in the gathered write. The socket is
// non-blocking: send a turn's worth, then let the loop serve others, and wait when the
// socket takes no more.
void Session::sendFile() {
  m_receiver.MayHaveData();
  if (!m_socket.native_non_blocking()) {
    beast::error_code ec;
    m_socket.native_non_blocking(true, ec);
    if (ec) return onWrite(ec);
  }
  continueFile();
}

void Session::continueFile() {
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

void Session::onWrite(beast::error_code ec) {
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
    if (m_buffer.capacity() > kKeptBuffer) m_buffer.shrink_to_fit();
  }
  doRead();
}

// Answers a request the parser could not read, then closes the connection.
void Session::sendBare(int status) {
  m_phase = Phase::kSending;
  m_deadline = SteadyClock::now() + kSendTimeout;
  std::string_view reason = ReasonPhrase(status);
  m_headText = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: {}\r\n\r\n{} {}",
      status, reason, 4 + reason.size(), status, reason);
  net::async_write(
      m_socket, net::buffer(m_headText),
      [self = shared_from_this()](beast::error_code, std::size_t) { self->closeSocket(); });
}

// Closing cancels whatever waits on the socket; those handlers then end the session.
void Session::closeSocket() {
  if (m_registered) {
    std::erase(m_loop.sessions, this);
    m_registered = false;
  }
  beast::error_code ec;
  m_socket.shutdown(Socket::shutdown_send, ec);
  m_socket.close(ec);
}

}  // namespace kv::server
