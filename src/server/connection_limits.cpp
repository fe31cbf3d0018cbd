#include "server/connection_limits.hpp"

#include <algorithm>

namespace kv::server {

bool ConnectionBudget::Open(Slot& slot, const PeerAddress& peer, bool loopback, bool needsKey) {
  std::lock_guard lock(m_mutex);
  if (!loopback) {
    if (m_remote >= m_limits.total - m_limits.loopbackRoom) return false;
    if (needsKey && m_keyless >= m_limits.keyless) return false;
    std::size_t& ofPeer = m_perPeer[peer];
    if (ofPeer >= m_limits.perPeer) return false;
    ++ofPeer;
    ++m_remote;
    if (needsKey) ++m_keyless;
  }
  ++m_total;
  slot = Slot{peer, loopback, !loopback && needsKey, true};
  return true;
}

void ConnectionBudget::KeyShown(Slot& slot) {
  if (!slot.keyless) return;
  std::lock_guard lock(m_mutex);
  slot.keyless = false;
  --m_keyless;
}

bool ConnectionBudget::Close(Slot& slot) {
  if (!slot.held) return false;
  std::lock_guard lock(m_mutex);
  bool wasFull = m_total >= m_limits.total;
  --m_total;
  if (!slot.loopback) {
    --m_remote;
    if (slot.keyless) --m_keyless;
    auto it = m_perPeer.find(slot.peer);
    if (--it->second == 0) m_perPeer.erase(it);
  }
  slot.held = false;
  slot.keyless = false;
  return wasFull;
}

bool ConnectionBudget::Full() const {
  std::lock_guard lock(m_mutex);
  return m_total >= m_limits.total;
}

std::size_t ConnectionBudget::Count() const {
  std::lock_guard lock(m_mutex);
  return m_total;
}

std::vector<std::weak_ptr<void>> HeadBudget::Hold(const void* key,
                                                  const std::weak_ptr<void>& holder,
                                                  std::size_t bytes) {
  std::vector<std::weak_ptr<void>> drop;
  std::lock_guard lock(m_mutex);
  auto it = m_entries.find(key);
  if (it != m_entries.end()) {
    m_total -= it->second.bytes;
    if (bytes == 0) {
      m_entries.erase(it);
    } else {
      it->second.bytes = bytes;
    }
  } else if (bytes > 0) {
    m_entries.emplace(key, Entry{holder, bytes});
  }
  m_total += bytes;
  // Only past the limit: the scan is for an attack, not for every unfinished head.
  while (m_total > m_limit && !m_entries.empty()) {
    auto largest = std::max_element(m_entries.begin(), m_entries.end(), [](auto& a, auto& b) {
      return a.second.bytes < b.second.bytes;
    });
    m_total -= largest->second.bytes;
    drop.push_back(std::move(largest->second.holder));
    m_entries.erase(largest);
  }
  return drop;
}

std::size_t HeadBudget::Total() const {
  std::lock_guard lock(m_mutex);
  return m_total;
}

}  // namespace kv::server
