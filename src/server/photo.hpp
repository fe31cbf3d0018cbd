#pragma once

#include <cstdint>
#include <string_view>

#include "config/config.hpp"
#include "cos/presign.hpp"
#include "server/http_types.hpp"

namespace kv::server {

// A picture of a private bucket: 302 to a signed address of object `key` at `now` (Unix
// seconds), the image-processing query passed on, cacheable by this browser until shortly
// before the address expires. 404 for a key outside the configured prefix or with an empty,
// "." or ".." segment; 400 for a query other than the image processing the page uses.
void HandlePhoto(Response& resp, const Request& req, const config::Config& cfg,
                 const cos::ObjectSigner& signer, std::string_view key, std::int64_t now);

}  // namespace kv::server
