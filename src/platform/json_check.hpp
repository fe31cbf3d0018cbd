#pragma once

#include <string_view>

namespace kv::platform {

// True when `text` is exactly one well-formed JSON value (RFC 8259), with optional white
// space around it. A syntax check only: it builds nothing and needs no memory beyond a
// small nesting stack, however large the text. Nesting deeper than 10000 levels is refused.
bool IsValidJSON(std::string_view text);

}  // namespace kv::platform
