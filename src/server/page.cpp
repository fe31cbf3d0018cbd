#include "server/page.hpp"

#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "server/compress.hpp"

namespace kv::server {

// Defined in the source the build generates from gallery.html.
extern const char kGalleryPage[];
extern const std::size_t kGalleryPageSize;

namespace {

// The stored page split around its script element, so each answer only adds the nonce; and
// the same page compressed around that element, for the browsers that take gzip (all of
// them): a phone on Wi-Fi then loads about a quarter of the bytes.
struct PageParts {
  std::string_view head;
  std::string_view tail;
  bool hasScript = false;
  std::optional<GzipSplice> compressed;  // none when zlib refused: every client gets it plain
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
    if (auto splice = GzipSplice::Create(p.head, p.tail)) p.compressed = std::move(*splice);
    return p;
  }();
  return parts;
}

}  // namespace

std::string_view GalleryPageTemplate() { return {kGalleryPage, kGalleryPageSize}; }

void PrepareGalleryPage() { pageParts(); }

void HandleGallery(Response& resp, const Request& req, const config::Config& cfg,
                   std::string_view nonce) {
  if (nonce.empty()) nonce = "default-nonce";
  const PageParts& page = pageParts();
  resp.Set("Content-Type", "text/html; charset=utf-8");
  resp.Del("X-Content-Security-Nonce");
  // Caches must keep the two forms apart even when this client gets the plain one.
  resp.Set("Vary", "Accept-Encoding");
  resp.status = 200;
  std::string script = page.hasScript
                           ? fmt::format("<script nonce=\"{}\"{}>", nonce,
                                         cfg.PrivateBucket ? " data-bucket=\"private\"" : "")
                           : std::string();
  if (!page.compressed || !AcceptsGzip(req.Header("Accept-Encoding"))) {
    resp.AppendStatic(page.head);
    if (page.hasScript) {
      resp.AppendOwned(std::move(script));
      resp.AppendStatic(page.tail);
    }
    return;
  }
  resp.Set("Content-Encoding", "gzip");
  // The script element's stored block and the trailer share one buffer: one allocation per
  // answer, as the plain page takes.
  auto own = std::make_shared<std::string>();
  own->reserve(script.size() + 16);
  GzipSplice::AppendPiece(*own, script);
  const std::size_t pieceSize = own->size();
  page.compressed->AppendTrailer(*own, script);
  std::string_view bytes = *own;
  resp.AppendStatic(page.compressed->Head());
  resp.AppendShared(own, bytes.substr(0, pieceSize));
  resp.AppendStatic(page.compressed->Tail());
  resp.AppendShared(own, bytes.substr(pieceSize));
}

}  // namespace kv::server
