#pragma once

// Private to the server package: how many connections, and how much memory in unfinished
// request heads, the server gives each kind of client.

#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace kv::server {

// A peer's address as 16 bytes (IPv4 as its IPv4-mapped IPv6 form).
using PeerAddress = std::array<unsigned char, 16>;

// The connections served at once, by kind of peer, so that other machines can never take
// the slots this machine's own clients need: each other machine has a few dozen, those that
// have not shown the share key a few hundred together, and loopback always has room left.
// Safe to call from any thread.
class ConnectionBudget {
 public:
  struct Limits {
    std::size_t total;         // all connections; the listener waits past it
    std::size_t loopbackRoom;  // of `total`, never given to other machines
    std::size_t perPeer;       // of one other machine's address
    std::size_t keyless;       // of other machines' connections that have not shown the key
  };

  // What one connection holds of the budget.
  struct Slot {
    PeerAddress peer{};
    bool loopback = false;
    bool keyless = false;
    bool held = false;
  };

  explicit ConnectionBudget(Limits limits) : m_limits(limits) {}

  // Takes a slot for a new connection; `needsKey` when its peer must show the share key
  // before it is served. False, with nothing taken, when the peer's budget is spent.
  bool Open(Slot& slot, const PeerAddress& peer, bool loopback, bool needsKey);
  // The connection has shown the key: it no longer counts among the keyless.
  void KeyShown(Slot& slot);
  // Gives the slot back; true when all connections stood at `total` before it.
  bool Close(Slot& slot);

  // True when all connections stand at `total`.
  bool Full() const;
  // The connections open now.
  std::size_t Count() const;

 private:
  Limits m_limits;
  mutable std::mutex m_mutex;
  std::size_t m_total = 0;
  std::size_t m_remote = 0;
  std::size_t m_keyless = 0;
  std::map<PeerAddress, std::size_t> m_perPeer;
};

// The memory held by unfinished request heads, for all connections together. Past its
// limit, the holders of the largest heads are to be dropped first until the rest fits.
// Safe to call from any thread.
class HeadBudget {
 public:
  explicit HeadBudget(std::size_t limit) : m_limit(limit) {}

  // Records that `key`'s connection (reached through `holder`) now holds `bytes` for an
  // unfinished head, 0 for none; gives the holders to drop, largest first, each no longer
  // counted, until the total is within the limit (possibly `holder` itself).
  std::vector<std::weak_ptr<void>> Hold(const void* key, const std::weak_ptr<void>& holder,
                                        std::size_t bytes);

  std::size_t Total() const;

 private:
  struct Entry {
    std::weak_ptr<void> holder;
    std::size_t bytes = 0;
  };
  std::size_t m_limit;
  mutable std::mutex m_mutex;
  std::size_t m_total = 0;
  std::unordered_map<const void*, Entry> m_entries;
};

}  // namespace kv::server
