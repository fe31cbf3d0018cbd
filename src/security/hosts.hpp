#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::security {

// The host a Host header (or an allowed_hosts entry) names, as the host table compares it:
// lower-case, without a port or a final ".", an IP address in canonical form and an IPv6
// one in brackets ("[::1]"). nullopt when the text is no host: empty, an unclosed bracket, a
// port that is not digits, or a byte no host name holds.
std::optional<std::string> NormalizeHost(std::string_view text);

// What the system tells about this machine's names at one moment.
struct MachineNames {
  std::string hostName;
  std::vector<std::string> interfaceAddresses;
};

// The names a request's Host may give for the gallery: the loopback names, the listen address's
// host, the machine's host name (also its first label, and that label with ".local"), every
// interface address when the listener reaches beyond loopback, and the configured further names.
// Anything else is a name someone else pointed at this machine, as a site rebinding its DNS name to
// a local address does.
class HostTable {
 public:
  HostTable(std::string_view listenHost, bool beyondLoopback, const MachineNames& machine,
            const std::vector<std::string>& allowedHosts);

  // True for a host in NormalizeHost's form that is one of the table's names.
  bool Allows(std::string_view normalizedHost) const;

  const std::vector<std::string>& names() const { return m_names; }

 private:
  void add(std::string_view text);

  std::vector<std::string> m_names;
};

}  // namespace kv::security
