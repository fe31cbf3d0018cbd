#include "platform/random.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <vector>

#include <fmt/format.h>

namespace kv::platform {

Result<std::string> RandomHex(std::size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<unsigned char> raw(bytes);
  if (bytes > 0 && RAND_bytes(raw.data(), static_cast<int>(bytes)) != 1) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return Error{fmt::format("random: {}", text)};
  }
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

}  // namespace kv::platform
