#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/http_types.hpp"

namespace kv::server::testing {

// A request of this machine's own (from loopback, without Host), which the share gate lets
// through; the gate's own tests set the peer and the Host as each case needs.
inline Request MakeRequest(std::string method, std::string path, std::string rawQuery = "",
                           std::vector<std::pair<std::string, std::string>> headers = {},
                           std::string remoteAddr = "192.0.2.7:5050") {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.rawQuery = std::move(rawQuery);
  r.headers = std::move(headers);
  r.remoteAddr = std::move(remoteAddr);
  r.peerIsLoopback = true;
  return r;
}

// Runs the blocking part the way the transport does.
inline void RunDeferred(Response& resp) {
  if (resp.deferred) resp.TakeDeferred().work(resp);
}

inline std::string Body(const Response& resp) {
  std::string out;
  for (const auto& c : resp.body()) out.append(c.data, c.size);
  return out;
}

// The text of one whole gzip member; a failure when `data` is anything else (a bad CRC or
// length in the trailer included, since zlib checks both).
inline std::string Gunzip(const std::string& data) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out;
  char buf[65536];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END) << "not one whole gzip member";
  EXPECT_EQ(zs.avail_in, 0u) << "bytes after the gzip member";
  inflateEnd(&zs);
  return out;
}

inline bool HasHeader(const Response& resp, std::string_view name) {
  for (const auto& [k, v] : resp.headers()) {
    if (k == name) return true;
  }
  return false;
}

inline std::vector<std::string> HeaderNames(const Response& resp) {
  std::vector<std::string> names;
  for (const auto& [k, v] : resp.headers()) names.push_back(k);
  return names;
}

inline void WriteFile(const std::filesystem::path& p, std::string_view text) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// True when `s` has the shape of `shape`, where each "0" stands for one digit.
inline bool HasShape(std::string_view s, std::string_view shape) {
  if (s.size() != shape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool ok = shape[i] == '0' ? (s[i] >= '0' && s[i] <= '9') : s[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

// The messages of the log lines in `captured`, each without its date-and-time prefix.
inline std::vector<std::string> LogMessages(const std::string& captured) {
  constexpr std::string_view kStamp = "0000/00/00 00:00:00 ";
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < captured.size()) {
    std::size_t end = captured.find('\n', start);
    if (end == std::string::npos) end = captured.size();
    std::string line = captured.substr(start, end - start);
    EXPECT_TRUE(HasShape(line.substr(0, kStamp.size()), kStamp)) << line;
    out.push_back(line.size() > kStamp.size() ? line.substr(kStamp.size()) : line);
    start = end + 1;
  }
  return out;
}

}  // namespace kv::server::testing
