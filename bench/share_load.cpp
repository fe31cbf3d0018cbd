// A load generator for the share page benchmark: many visitors, each from an address of its
// own. The daemon's rate limiter admits 100 requests of one client in a row and believes
// forwarded addresses only from a loopback proxy, so one address per connection for its whole
// life, moved to a fresh one before it reaches the limit, is the only way a sustained run
// measures answers and not refusals.
//
//   bench_share_load --host 10.213.250.1 --port 8080 --path / --first 10.214.0.1
//                    --addresses 65000 [--connections 16] [--threads 2] [--seconds 10]
//                    [--per-address 99] [--header "Cookie: kv_share=..."]...
//
// Each connection binds its own source address (taken in turn from --first on, --addresses
// of them), sends GET requests one after another on a kept-alive connection, and after
// --per-address answers closes and starts over from the next address. It prints one line:
//   ok=<200 answers> other=<other statuses> errors=<socket errors> seconds=<s> rate=<ok/s>
//   addresses=<used> wrapped=<0|1> cpu_us=<the generator's own user + system time>
// Only 200 answers count towards the rate. wrapped=1 means the addresses ran out and some
// were used twice, so the limiter may have refused some: the figure is then not honest.
// cpu_us, with the daemon's own, gives what an answer costs the machine's processors: on a
// veth the receiving side's network work mostly runs in the sender's system calls, so it is
// counted there, and that figure does not depend on what else the machine runs meanwhile.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <sys/resource.h>

#include <boost/asio.hpp>

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  std::string host = "127.0.0.1";
  unsigned short port = 0;
  std::string path = "/";
  std::string first = "127.1.0.1";
  std::uint32_t addresses = 65000;
  int connections = 16;
  int threads = 2;
  double seconds = 10;
  int perAddress = 99;
  std::vector<std::string> headers;
};

struct Counters {
  std::atomic<std::uint64_t> ok{0};
  std::atomic<std::uint64_t> other{0};
  std::atomic<std::uint64_t> errors{0};
  std::atomic<std::uint32_t> nextAddress{0};
  std::atomic<bool> wrapped{false};
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "bench_share_load: %s\n", why);
  std::exit(2);
}

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view name = argv[i];
    if (i + 1 >= argc) usage("every option takes a value");
    std::string value = argv[++i];
    if (name == "--host") {
      o.host = value;
    } else if (name == "--port") {
      o.port = static_cast<unsigned short>(std::stoi(value));
    } else if (name == "--path") {
      o.path = value;
    } else if (name == "--first") {
      o.first = value;
    } else if (name == "--addresses") {
      o.addresses = static_cast<std::uint32_t>(std::stoul(value));
    } else if (name == "--connections") {
      o.connections = std::stoi(value);
    } else if (name == "--threads") {
      o.threads = std::stoi(value);
    } else if (name == "--seconds") {
      o.seconds = std::stod(value);
    } else if (name == "--per-address") {
      o.perAddress = std::stoi(value);
    } else if (name == "--header") {
      o.headers.push_back(value);
    } else {
      usage("unknown option");
    }
  }
  if (o.port == 0) usage("--port is needed");
  if (o.connections < 1 || o.threads < 1 || o.perAddress < 1 || o.addresses < 1) {
    usage("counts must be positive");
  }
  return o;
}

// The status code and the length of a complete head in `data`, or 0 when the head has not
// all come yet; -1 when it is not a head this generator can follow.
struct Head {
  int status = 0;
  std::size_t headSize = 0;
  std::size_t bodySize = 0;
};

int parseHead(std::string_view data, Head& head) {
  auto end = data.find("\r\n\r\n");
  if (end == std::string_view::npos) return 0;
  head.headSize = end + 4;
  std::string_view text = data.substr(0, end);
  if (text.size() < 12 || !text.starts_with("HTTP/1.1 ")) return -1;
  std::from_chars(text.data() + 9, text.data() + 12, head.status);
  head.bodySize = 0;
  bool haveLength = false;
  std::size_t pos = text.find("\r\n");
  while (pos != std::string_view::npos) {
    std::size_t next = text.find("\r\n", pos + 2);
    std::string_view line =
        text.substr(pos + 2, next == std::string_view::npos ? next : next - pos - 2);
    constexpr std::string_view kLength = "content-length:";
    if (line.size() > kLength.size() &&
        std::equal(kLength.begin(), kLength.end(), line.begin(), [](char a, char b) {
          return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : b);
        })) {
      std::string_view v = line.substr(kLength.size());
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      std::from_chars(v.data(), v.data() + v.size(), head.bodySize);
      haveLength = true;
    }
    pos = next;
  }
  return haveLength ? 1 : -1;
}

class Visitor {
 public:
  Visitor(net::io_context& ioc, const Options& o, Counters& c, tcp::endpoint target,
          std::uint32_t firstAddress, Clock::time_point until)
      : m_ioc(ioc),
        m_opts(o),
        m_counters(c),
        m_target(target),
        m_first(firstAddress),
        m_until(until) {
    m_request =
        "GET " + o.path + " HTTP/1.1\r\nHost: " + o.host + ":" + std::to_string(o.port) + "\r\n";
    for (const auto& h : o.headers) m_request += h + "\r\n";
    m_request += "\r\n";
  }

  net::awaitable<void> Run() {
    while (Clock::now() < m_until) {
      std::uint32_t n = m_counters.nextAddress.fetch_add(1);
      if (n >= m_opts.addresses) m_counters.wrapped = true;
      net::ip::address_v4 source(m_first + n % m_opts.addresses);
      tcp::socket socket(m_ioc);
      boost::system::error_code ec;
      socket.open(tcp::v4(), ec);
      if (!ec) socket.bind(tcp::endpoint(source, 0), ec);
      if (ec) {
        std::fprintf(stderr, "bind %s: %s\n", source.to_string().c_str(), ec.message().c_str());
        std::exit(1);
      }
      socket.set_option(tcp::no_delay(true), ec);
      try {
        co_await socket.async_connect(m_target, net::use_awaitable);
        co_await visit(socket);
      } catch (const boost::system::system_error&) {
        m_counters.errors.fetch_add(1);
      }
    }
  }

 private:
  // Up to --per-address requests on one connection; stops early when the time is up.
  net::awaitable<void> visit(tcp::socket& socket) {
    std::string buffer;
    char chunk[65536];
    for (int i = 0; i < m_opts.perAddress && Clock::now() < m_until; ++i) {
      co_await net::async_write(socket, net::buffer(m_request), net::use_awaitable);
      Head head;
      for (;;) {
        int r = parseHead(buffer, head);
        if (r < 0) throw boost::system::system_error(net::error::invalid_argument);
        if (r > 0 && buffer.size() >= head.headSize + head.bodySize) break;
        std::size_t n = co_await socket.async_read_some(net::buffer(chunk), net::use_awaitable);
        buffer.append(chunk, n);
      }
      buffer.erase(0, head.headSize + head.bodySize);
      if (Clock::now() > m_until) co_return;  // answered after the end: not counted
      if (head.status == 200) {
        m_counters.ok.fetch_add(1, std::memory_order_relaxed);
      } else {
        m_counters.other.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }

  net::io_context& m_ioc;
  const Options& m_opts;
  Counters& m_counters;
  tcp::endpoint m_target;
  std::uint32_t m_first;
  Clock::time_point m_until;
  std::string m_request;
};

}  // namespace

int main(int argc, char** argv) {
  Options opts = parseOptions(argc, argv);
  boost::system::error_code ec;
  auto targetAddress = net::ip::make_address(opts.host, ec);
  if (ec) usage("--host must be an IPv4 address");
  auto first = net::ip::make_address_v4(opts.first, ec);
  if (ec) usage("--first must be an IPv4 address");
  tcp::endpoint target(targetAddress, opts.port);

  Counters counters;
  auto start = Clock::now();
  auto until = start + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(opts.seconds));
  std::vector<std::unique_ptr<net::io_context>> loops;
  std::vector<std::unique_ptr<Visitor>> visitors;
  for (int t = 0; t < opts.threads; ++t) loops.push_back(std::make_unique<net::io_context>(1));
  for (int i = 0; i < opts.connections; ++i) {
    auto& ioc = *loops[i % opts.threads];
    visitors.push_back(
        std::make_unique<Visitor>(ioc, opts, counters, target, first.to_uint(), until));
    net::co_spawn(ioc, visitors.back()->Run(), net::detached);
  }
  std::vector<std::thread> threads;
  for (auto& loop : loops) threads.emplace_back([&loop] { loop->run(); });
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::uint32_t used = std::min(counters.nextAddress.load(), opts.addresses);
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  const long long cpuMicros = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL +
                              usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
  std::printf(
      "ok=%llu other=%llu errors=%llu seconds=%.2f rate=%.0f addresses=%u wrapped=%d "
      "cpu_us=%lld\n",
      static_cast<unsigned long long>(counters.ok.load()),
      static_cast<unsigned long long>(counters.other.load()),
      static_cast<unsigned long long>(counters.errors.load()), seconds,
      static_cast<double>(counters.ok.load()) / opts.seconds, used, counters.wrapped.load() ? 1 : 0,
      cpuMicros);
  return 0;
}
