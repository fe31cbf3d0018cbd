#include "server/page.hpp"

#include <functional>
#include <string>

#include <fmt/format.h>

namespace kv::server {

// Defined in the sources the build generates from gallery.html and gallery-worker.js.
extern const char kGalleryPage[];
extern const std::size_t kGalleryPageSize;
extern const char kGalleryWorker[];
extern const std::size_t kGalleryWorkerSize;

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

std::string_view GalleryWorkerScript() { return {kGalleryWorker, kGalleryWorkerSize}; }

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

void HandleGalleryWorker(Response& resp, const Request& req) {
  // The script's tag follows its text: a reload asks, and an unchanged script costs a 304.
  static const std::string etag =
      fmt::format("\"{:016x}\"", std::hash<std::string_view>{}(GalleryWorkerScript()));
  resp.Set("Content-Type", "text/javascript; charset=utf-8");
  resp.Set("Cache-Control", "no-cache");
  resp.Set("ETag", etag);
  std::string_view ifNoneMatch = req.Header("If-None-Match");
  if (!ifNoneMatch.empty() && MatchesETag(ifNoneMatch, {etag})) {
    resp.status = 304;
    return;
  }
  resp.status = 200;
  resp.AppendStatic(GalleryWorkerScript());
}

}  // namespace kv::server
