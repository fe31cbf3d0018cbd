/*
 * Draws random bytes from OpenSSL and returns them as hexadecimal text, or OpenSSL's own error
 * message.
 */
#include "platform/random.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <vector>

#include <fmt/format.h>

#include "platform/text.hpp"

namespace kv::platform {

Result<std::string> RandomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  // Zero bytes skip the draw and give an empty string.
  if (bytes > 0 && RAND_bytes(raw.data(), static_cast<int>(bytes)) != 1) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return Error{fmt::format("random: {}", text)};
  }
  return HexEncoded({reinterpret_cast<const char*>(raw.data()), raw.size()});
}

}  // namespace kv::platform
