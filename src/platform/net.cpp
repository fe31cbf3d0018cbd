#include "platform/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "platform/fd.hpp"
#include "platform/fs.hpp"

namespace kv::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

UniqueFd openSocket(const addrinfo& ai) {
#ifdef __APPLE__
  UniqueFd fd(::socket(ai.ai_family, ai.ai_socktype, ai.ai_protocol));
  if (!fd.valid()) return fd;
  ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
  return fd;
#else
  return UniqueFd(
      ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
#endif
}

// Milliseconds left until `deadline`, at least 0.
int msLeft(SteadyClock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until `fd` is ready for `events`; false when the deadline passes first.
bool waitReady(int fd, short events, SteadyClock::time_point deadline) {
  for (;;) {
    int left = msLeft(deadline);
    if (left == 0) return false;
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, left);
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0;
  }
}

UniqueFd connectOne(const addrinfo& ai, SteadyClock::time_point deadline) {
  UniqueFd fd = openSocket(ai);
  if (!fd.valid()) return fd;
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS && errno != EINTR) return {};
  if (!waitReady(fd.get(), POLLOUT, deadline)) return {};
  int soErr = 0;
  socklen_t len = sizeof soErr;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0 || soErr != 0) return {};
  return fd;
}

// A connected non-blocking socket to host:port, every address tried in turn before the
// deadline; invalid when none answers.
UniqueFd connectTo(const std::string& host, int port, SteadyClock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) {
    return {};
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, &::freeaddrinfo);
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    UniqueFd fd = connectOne(*ai, deadline);
    if (fd.valid()) return fd;
    if (SteadyClock::now() >= deadline) break;
  }
  return {};
}

#ifdef __APPLE__
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on the socket
#else
constexpr int kSendFlags = MSG_NOSIGNAL;
#endif

}  // namespace

bool CanConnect(const std::string& host, int port, std::chrono::milliseconds timeout) {
  return connectTo(host, port, SteadyClock::now() + timeout).valid();
}

Result<int> HttpGetStatus(const std::string& host, int port, const std::string& path,
                          std::chrono::milliseconds timeout,
                          const std::vector<std::pair<std::string, std::string>>& headers) {
  const auto deadline = SteadyClock::now() + timeout;
  UniqueFd fd = connectTo(host, port, deadline);
  if (!fd.valid()) return Error{fmt::format("dial tcp {}:{}: connection failed", host, port)};
  // "::1:9999" would read as another address: a Host names an IPv6 one in brackets.
  const bool v6 = host.find(':') != std::string::npos;
  std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: {}{}{}:{}\r\nUser-Agent: kel-varda\r\nAccept: */*\r\n",
                  path, v6 ? "[" : "", host, v6 ? "]" : "", port);
  for (const auto& [name, value] : headers) request += fmt::format("{}: {}\r\n", name, value);
  request += "Connection: close\r\n\r\n";
  std::string_view rest = request;
  while (!rest.empty()) {
    if (!waitReady(fd.get(), POLLOUT, deadline)) return Error{"timeout sending request"};
    ssize_t n = ::send(fd.get(), rest.data(), rest.size(), kSendFlags);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Error{fmt::format("write: {}", ErrnoText(errno))};
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Only the status line matters: "HTTP/1.x NNN ...".
  std::string head;
  while (head.find("\r\n") == std::string::npos && head.size() < 1024) {
    if (!waitReady(fd.get(), POLLIN, deadline)) return Error{"timeout awaiting response"};
    char chunk[512];
    ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Error{fmt::format("read: {}", ErrnoText(errno))};
    }
    if (n == 0) break;
    head.append(chunk, static_cast<std::size_t>(n));
  }
  auto malformed = [] { return Error{"malformed HTTP response"}; };
  if (head.size() < 12 || head.compare(0, 7, "HTTP/1.") != 0 || head[8] != ' ') {
    return malformed();
  }
  int status = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (head[i] < '0' || head[i] > '9') return malformed();
    status = status * 10 + (head[i] - '0');
  }
  if (head.size() > 12 && head[12] != ' ' && head[12] != '\r') return malformed();
  return status;
}

std::string_view HttpStatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Content";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

namespace {

bool isLoopbackV4(const in_addr& a) { return (ntohl(a.s_addr) >> 24) == 127; }

bool isLinkLocalV4(const in_addr& a) { return (ntohl(a.s_addr) >> 16) == 0xA9FE; }

std::string numericText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  const void* raw =
      sa->sa_family == AF_INET
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr)
          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
  if (::inet_ntop(sa->sa_family, raw, buf, sizeof buf) == nullptr) return {};
  return buf;
}

}  // namespace

Result<std::vector<std::string>> InterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Error{"getifaddrs: " + ErrnoText(errno)};
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
  std::vector<std::string> out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || (it->ifa_flags & IFF_UP) == 0) continue;
    const int family = it->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    std::string addr = numericText(it->ifa_addr);
    if (!addr.empty() && std::find(out.begin(), out.end(), addr) == out.end()) {
      out.push_back(std::move(addr));
    }
  }
  return out;
}

AddressKind ClassifyAddress(const std::string& text) {
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    if (v4.s_addr == htonl(INADDR_ANY)) return AddressKind::kUnspecified;
    return isLoopbackV4(v4) ? AddressKind::kLoopback : AddressKind::kOther;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_UNSPECIFIED(&v6)) return AddressKind::kUnspecified;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return AddressKind::kLoopback;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      in_addr mapped{};
      std::memcpy(&mapped, &v6.s6_addr[12], sizeof mapped);
      if (mapped.s_addr == htonl(INADDR_ANY)) return AddressKind::kUnspecified;
      if (isLoopbackV4(mapped)) return AddressKind::kLoopback;
    }
    return AddressKind::kOther;
  }
  return AddressKind::kName;
}

std::vector<std::string> OtherMachinesIPv4(const std::vector<std::string>& addresses) {
  std::vector<std::string> found;
  std::vector<std::string> linkLocal;
  for (const std::string& text : addresses) {
    in_addr a{};
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1 || isLoopbackV4(a)) continue;
    auto& into = isLinkLocalV4(a) ? linkLocal : found;
    if (std::find(into.begin(), into.end(), text) == into.end()) into.push_back(text);
  }
  found.insert(found.end(), linkLocal.begin(), linkLocal.end());
  return found;
}

Result<std::vector<std::string>> MachineIPv4Addresses() {
  KV_TRY_ASSIGN(auto addresses, InterfaceAddresses());
  return OtherMachinesIPv4(addresses);
}

Result<std::vector<std::string>> ResolveHostAddresses(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list); rc != 0) {
    return Error{fmt::format("lookup {}: {}", host, ::gai_strerror(rc))};
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, &::freeaddrinfo);
  std::vector<std::string> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    std::string text = numericText(ai->ai_addr);
    if (!text.empty() && std::find(out.begin(), out.end(), text) == out.end()) {
      out.push_back(std::move(text));
    }
  }
  return out;
}

std::optional<std::string> CanonicalIP(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  std::string copy(text);
  unsigned char raw[sizeof(in6_addr)] = {};
  char out[INET6_ADDRSTRLEN] = {};
  int family = copy.find(':') == std::string::npos ? AF_INET : AF_INET6;
  if (::inet_pton(family, copy.c_str(), raw) != 1) return std::nullopt;
  if (::inet_ntop(family, raw, out, sizeof out) == nullptr) return std::nullopt;
  return std::string(out);
}

}  // namespace kv::platform
