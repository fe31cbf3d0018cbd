#pragma once

// Private to the server package: where handlers' blocking work runs.

#include "server/beast.hpp"
#include "server/http_types.hpp"

namespace kv::server {

// Blocking work runs on two pools: file reads (one catalogue load per file version, so few
// threads serve) and network waits (COS checks, which may wait on a slow bucket for a long
// time); neither holds up the other or the I/O threads.
class WorkPools {
 public:
  // The pool for work that needs `needs`.
  net::thread_pool& For(Response::Blocking needs) {
    return needs == Response::Blocking::kNetwork ? m_network : m_fileReads;
  }

 private:
  net::thread_pool m_fileReads{2};
  net::thread_pool m_network{16};
};

}  // namespace kv::server
