#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace kv::platform {

// True when a TCP connection to host:port opens within `timeout` (all of the host's
// addresses tried in turn within that time); the connection is closed at once.
bool CanConnect(const std::string& host, int port, std::chrono::milliseconds timeout);

// Sends "GET path" over HTTP/1.1 to host:port (an IPv6 address named in brackets in Host),
// with `headers` besides the usual ones, and gives the answer's status code, the whole
// exchange bounded by `timeout`; the body is not read. Fails when there is no HTTP answer in
// time ("dial tcp ...", "timeout ...", "malformed HTTP response").
Result<int> HttpGetStatus(const std::string& host, int port, const std::string& path,
                          std::chrono::milliseconds timeout,
                          const std::vector<std::pair<std::string, std::string>>& headers = {});

// This machine's host name as the system reports it; "" when it cannot be read.
std::string HostName();

// The addresses of this machine's network interfaces that are up, IPv4 and IPv6, in the order
// the system lists them, each once and in the form CanonicalIP gives (without a zone). Fails
// with "getifaddrs: reason".
Result<std::vector<std::string>> InterfaceAddresses();

// The canonical text of an IP address literal (IPv6 lower-case and shortened, without
// brackets), or nullopt when `text` is not one.
std::optional<std::string> CanonicalIP(std::string_view text);

// The standard reason phrase of an HTTP status code ("Not Found"), for every code HTTP/1.1
// defines; "" for any other.
std::string_view HttpStatusText(int status);

// What an address text of a listener is: not an IP literal (a name, or nothing), the
// any-address ("0.0.0.0", "::"), a loopback address (127.0.0.0/8, "::1", IPv4-mapped
// loopback), or any other IP literal.
enum class AddressKind { kName, kUnspecified, kLoopback, kOther };
AddressKind ClassifyAddress(const std::string& text);

// Of `addresses` (as InterfaceAddresses gives them), the IPv4 ones another device may reach:
// loopback ones (127.0.0.0/8) left out, each once, in the given order except that link-local
// ones (169.254.0.0/16) come last, as the least likely to be reachable.
std::vector<std::string> OtherMachinesIPv4(const std::vector<std::string>& addresses);

// OtherMachinesIPv4 of this machine's InterfaceAddresses. Fails with "getifaddrs: reason".
Result<std::vector<std::string>> MachineIPv4Addresses();

// The addresses `host` resolves to, as numeric text. Fails with "lookup HOST: reason".
Result<std::vector<std::string>> ResolveHostAddresses(const std::string& host);

}  // namespace kv::platform
