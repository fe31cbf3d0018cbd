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

// The gallery's catalogue worker script, which the page starts to read list.json off its main
// thread. Revalidated on every visit, so a page never runs with a worker of another version.
void HandleGalleryWorker(Response& resp, const Request& req);

// The page as stored, before the nonce goes in (for tests).
std::string_view GalleryPageTemplate();

// The worker script as served.
std::string_view GalleryWorkerScript();

}  // namespace kv::server
