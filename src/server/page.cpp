#include "server/page.hpp"

#include <string>

#include <fmt/format.h>

namespace kv::server {

// Defined in the source the build generates from gallery.html.
extern const char kGalleryPage[];
extern const std::size_t kGalleryPageSize;

namespace {

// The stored page split around its script element, so each answer only adds the nonce.
struct PageParts {
  std::string_view head;
  std::string_view tail;
  bool hasScript = false;
};

const PageParts& pageParts() {
  static const PageParts parts = [] {
    std::string_view page(kGalleryPage, kGalleryPageSize);
    PageParts p;
    auto pos = page.find("<script>");
    if (pos == std::string_view::npos) {
      p.head = page;
    } else {
      p.head = page.substr(0, pos);
      p.tail = page.substr(pos + 8);
      p.hasScript = true;
    }
    return p;
  }();
  return parts;
}

}  // namespace

std::string_view GalleryPageTemplate() { return {kGalleryPage, kGalleryPageSize}; }

void HandleGallery(Response& resp, const Request& /*req*/, const config::Config& cfg,
                   std::string_view /*basePath*/, std::string_view nonce) {
  if (nonce.empty()) nonce = "default-nonce";
  const PageParts& page = pageParts();
  resp.Set("Content-Type", "text/html; charset=utf-8");
  resp.Del("X-Content-Security-Nonce");
  resp.status = 200;
  resp.AppendStatic(page.head);
  if (page.hasScript) {
    resp.AppendOwned(fmt::format("<script nonce=\"{}\"{}>", nonce,
                                 cfg.PrivateBucket ? " data-bucket=\"private\"" : ""));
    resp.AppendStatic(page.tail);
  }
}

}  // namespace kv::server
