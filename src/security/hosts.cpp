#include "security/hosts.hpp"

#include <algorithm>

#include "platform/net.hpp"
#include "platform/text.hpp"
#include "security/share.hpp"

namespace kv::security {
namespace {

bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Bytes a registered name or an IPv4 address may hold, as written in a Host header.
bool nameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::optional<std::string> NormalizeHost(std::string_view text) {
  std::string_view host;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !allDigits(rest.substr(1)))) return std::nullopt;
    auto ip = platform::CanonicalIP(text.substr(1, close - 1));
    if (!ip || ip->find(':') == std::string::npos) return std::nullopt;
    return "[" + *ip + "]";
  }
  auto colon = text.find(':');
  if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos) {
    // An IPv6 address without brackets: allowed_hosts may name one so; a Host header cannot.
    auto ip = platform::CanonicalIP(text);
    if (!ip) return std::nullopt;
    return "[" + *ip + "]";
  }
  host = text.substr(0, colon);
  if (colon != std::string_view::npos && !allDigits(text.substr(colon + 1))) return std::nullopt;
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || !std::all_of(host.begin(), host.end(), nameByte)) return std::nullopt;
  if (auto ip = platform::CanonicalIP(host)) return *ip;
  return platform::AsciiLowered(host);
}

HostTable::HostTable(std::string_view listenHost, bool beyondLoopback, const MachineNames& machine,
                     const std::vector<std::string>& allowedHosts) {
  for (std::string_view name : kLoopbackNames) add(name);
  add(listenHost.find(':') != std::string_view::npos ? "[" + std::string(listenHost) + "]"
                                                     : std::string(listenHost));
  if (!machine.hostName.empty()) {
    add(machine.hostName);
    std::string_view label = machine.hostName;
    label = label.substr(0, label.find('.'));
    add(label);
    add(std::string(label) + ".local");
  }
  if (beyondLoopback) {
    for (const auto& addr : machine.interfaceAddresses) {
      add(addr.find(':') != std::string::npos ? "[" + addr + "]" : addr);
    }
  }
  for (const auto& name : allowedHosts) add(name);
}

void HostTable::add(std::string_view text) {
  auto host = NormalizeHost(text);
  if (!host || Allows(*host)) return;
  m_names.push_back(std::move(*host));
}

bool HostTable::Allows(std::string_view normalizedHost) const {
  return std::find(m_names.begin(), m_names.end(), normalizedHost) != m_names.end();
}

}  // namespace kv::security
