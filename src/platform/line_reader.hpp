#pragma once

#include <optional>
#include <string>

#include "platform/result.hpp"

namespace kv::platform {

// Reads a descriptor line by line through a buffer of its own (4096 bytes at a time).
class LineReader {
 public:
  explicit LineReader(int fd) : m_fd(fd) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its line feed; nullopt at the end of input, also when the input
  // ends before a line feed (that text is dropped). Fails with "read: reason"; a failure does
  // not consume buffered text.
  Result<std::optional<std::string>> ReadLine();

 private:
  int m_fd;
  std::string m_buffer;
};

// The one reader of standard input in this process. Every prompt reads through it, so lines
// that one prompt's read brought in ahead are there for the next prompt (input from a pipe).
LineReader& StdinReader();

}  // namespace kv::platform
