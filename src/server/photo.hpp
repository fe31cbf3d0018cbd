#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "cos/presign.hpp"
#include "server/http_types.hpp"

namespace kv::server {

// The image-processing query of a picture request, as the signed address carries it, when
// it is one the gallery page asks for: none (the original), "imageMogr2/format/jpeg" (a HEIC
// original as JPEG), a thumbnail "imageMogr2/thumbnail/<W>x/format/<webp|jpeg>/quality/80"
// (W 160, 240, 320, 480, 640, 960 or 1280) or a viewer rendition
// "imageMogr2/thumbnail/<W>x<H>>/format/<webp|jpeg>/quality/85" (W and H 640, 960, 1280,
// 1600, 1920 or 2560; ">" literal or as %3E, given back as %3E). nullopt for any other.
std::optional<std::string> PageImageQuery(std::string_view rawQuery);

// A picture of a private bucket: 302 to a signed address of object `key` at `now` (Unix
// seconds), the image-processing query passed on, cacheable by this browser until shortly
// before the address expires. 404 for a key outside the configured prefix or with an empty,
// "." or ".." segment; 400 for a query that PageImageQuery refuses.
void HandlePhoto(Response& resp, const Request& req, const config::Config& cfg,
                 const cos::ObjectSigner& signer, std::string_view key, std::int64_t now);

}  // namespace kv::server
