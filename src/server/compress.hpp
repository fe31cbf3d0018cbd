#pragma once

#include <string>
#include <string_view>

#include "platform/fd.hpp"
#include "platform/result.hpp"

namespace kv::server {

// Writes the gzip member (RFC 1952) of `data` to `fd` piece by piece, at a level that suits
// text sent many times and compressed once; the compressed text is never held in memory
// whole. Fails with "gzip: reason" when zlib refuses, or "write: reason".
Status GzipCompressTo(std::string_view data, int fd);

// True when an Accept-Encoding value admits gzip: a "gzip", "x-gzip" or "*" entry whose
// weight is not zero.
bool AcceptsGzip(std::string_view acceptEncoding);

}  // namespace kv::server
