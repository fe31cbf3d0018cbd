#include "platform/json_check.hpp"

namespace kv::platform {

bool IsValidJSON(std::string_view text) {
  JSONEvents none;
  return ScanJSON(text, none);
}

}  // namespace kv::platform
