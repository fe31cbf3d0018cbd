#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/fd.hpp"
#include "platform/result.hpp"

namespace kv::platform {

// A file without a name that holds `contents`, in directory `dir` (the temporary directory
// when empty) and close-on-exec: on Linux it never has a name (O_TMPFILE), elsewhere it is
// removed as soon as it is made. Nothing writes to it after this. Fails with
// "mkstemp PATH: reason" or "write: reason".
Result<UniqueFd> CreateAnonymousFile(std::string_view contents, const std::string& dir = "");

// How far one SendFileRange call got.
struct SendProgress {
  std::size_t sent = 0;     // bytes taken by the socket, `head` first
  bool wouldBlock = false;  // the socket's buffer filled before all was taken
};

// Sends `head`, then `count` bytes of file `fd` from `offset`, on the non-blocking stream
// socket `sock`, until all is sent or the socket takes no more for now. The file's bytes go
// to the socket without passing through this process where the system can (sendfile);
// elsewhere, or when the system refuses that for this pair, through a buffer. Head and file
// leave together, so a short head never goes out alone to wait for an acknowledgement.
// A peer that went away is an error, never a signal: on macOS the socket is set not to raise
// SIGPIPE, elsewhere SIGPIPE is blocked in the calling thread, for good. Fails with
// "send: reason", "sendfile: reason", "read: reason" or "write: reason".
Result<SendProgress> SendFileRange(int sock, std::string_view head, int fd, std::uint64_t offset,
                                   std::size_t count);

// Test seam: when on, CreateAnonymousFile and SendFileRange behave as on a system without
// O_TMPFILE and sendfile (a temporary file removed once made; copies through a buffer).
void UsePortableFallbacksForTesting(bool on);

}  // namespace kv::platform
