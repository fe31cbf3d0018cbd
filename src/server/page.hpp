#pragma once

#include <string_view>

#include "config/config.hpp"
#include "server/http_types.hpp"

namespace kv::server {

// The gallery page with the request's nonce in its script element ("default-nonce" when it
// is empty); for a private bucket the element also carries data-bucket="private", telling
// the page to load pictures through HandlePhoto. Gzip-compressed when the request's
// Accept-Encoding admits it; "Vary: Accept-Encoding" either way.
void HandleGallery(Response& resp, const Request& req, const config::Config& cfg,
                   std::string_view nonce);

// Compresses the page ahead of its first visitor (a few milliseconds, once per process).
void PrepareGalleryPage();

// The page as stored, before the nonce goes in (for tests).
std::string_view GalleryPageTemplate();

}  // namespace kv::server
