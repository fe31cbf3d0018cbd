#pragma once

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kv::server {

// The gzip member (RFC 1952) of `data`, at a level that suits text sent many times and
// compressed once. Fails with "gzip: reason" when zlib refuses.
Result<std::string> GzipCompress(std::string_view data);

// True when an Accept-Encoding value admits gzip: a "gzip", "x-gzip" or "*" entry whose
// weight is not zero.
bool AcceptsGzip(std::string_view acceptEncoding);

}  // namespace kv::server
