#include "platform/open_files.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <climits>

namespace kv::platform {
namespace {

#ifdef __APPLE__
// macOS reports an unlimited hard limit but refuses a soft limit above OPEN_MAX.
rlim_t softLimitAllowed(rlim_t hard) { return std::min<rlim_t>(hard, OPEN_MAX); }
#else
rlim_t softLimitAllowed(rlim_t hard) { return hard; }
#endif

}  // namespace

void RaiseOpenFileLimit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  rlim_t allowed = softLimitAllowed(lim.rlim_max);
  if (lim.rlim_cur >= allowed) return;
  lim.rlim_cur = allowed;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace kv::platform
