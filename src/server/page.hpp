#pragma once

#include <string_view>

#include "config/config.hpp"
#include "server/http_types.hpp"

namespace kv::server {

// The gallery page with the request's nonce in its script element ("default-nonce" when it
// is empty); for a private bucket the
// element also carries data-bucket="private", telling the page to load pictures through
// HandlePhoto.
void HandleGallery(Response& resp, const Request& req, const config::Config& cfg,
                   std::string_view basePath, std::string_view nonce);

// The page as stored, before the nonce goes in (for tests).
std::string_view GalleryPageTemplate();

}  // namespace kv::server
