#pragma once

#include <string>
#include <string_view>

namespace kv::cos {

// The MIME type for a file name's extension, without parameters; never empty
// ("application/octet-stream" when unknown).
std::string GetMimeType(std::string_view name);

}  // namespace kv::cos
