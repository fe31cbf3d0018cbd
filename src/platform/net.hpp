#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kv::platform {

// True when a TCP connection to host:port opens within `timeout` (all of the host's
// addresses tried in turn within that time); the connection is closed at once.
bool CanConnect(const std::string& host, int port, std::chrono::milliseconds timeout);

// Sends "GET path" over HTTP/1.1 to host:port and gives the answer's status code, the whole
// exchange bounded by `timeout`; the body is not read. Fails when there is no HTTP answer in
// time ("dial tcp ...", "timeout ...", "malformed HTTP response").
Result<int> HttpGetStatus(const std::string& host, int port, const std::string& path,
                          std::chrono::milliseconds timeout);

// The standard reason phrase of an HTTP status code ("Not Found"); "" for a code it does not
// know.
std::string_view HttpStatusText(int status);

}  // namespace kv::platform
