#include "server/photo.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kv::server {
namespace {

TEST(PageImageQueryTest, AcceptsExactlyThePageRenditions) {
  struct Case {
    const char* query;
    std::optional<std::string> want;  // as the signed address carries it
  };
  const Case cases[] = {
      {"", ""},
      {"imageMogr2/format/jpeg", "imageMogr2/format/jpeg"},
      // Thumbnails: each width, both formats, quality 80.
      {"imageMogr2/thumbnail/160x/format/jpeg/quality/80",
       "imageMogr2/thumbnail/160x/format/jpeg/quality/80"},
      {"imageMogr2/thumbnail/240x/format/webp/quality/80",
       "imageMogr2/thumbnail/240x/format/webp/quality/80"},
      {"imageMogr2/thumbnail/320x/format/webp/quality/80",
       "imageMogr2/thumbnail/320x/format/webp/quality/80"},
      {"imageMogr2/thumbnail/480x/format/jpeg/quality/80",
       "imageMogr2/thumbnail/480x/format/jpeg/quality/80"},
      {"imageMogr2/thumbnail/640x/format/webp/quality/80",
       "imageMogr2/thumbnail/640x/format/webp/quality/80"},
      {"imageMogr2/thumbnail/960x/format/jpeg/quality/80",
       "imageMogr2/thumbnail/960x/format/jpeg/quality/80"},
      {"imageMogr2/thumbnail/1280x/format/webp/quality/80",
       "imageMogr2/thumbnail/1280x/format/webp/quality/80"},
      // Viewer renditions: the sign escaped (browsers), literal (other clients) or escaped
      // in lower case all give the one escaped spelling.
      {"imageMogr2/thumbnail/1280x960%3E/format/webp/quality/85",
       "imageMogr2/thumbnail/1280x960%3E/format/webp/quality/85"},
      {"imageMogr2/thumbnail/1280x960>/format/webp/quality/85",
       "imageMogr2/thumbnail/1280x960%3E/format/webp/quality/85"},
      {"imageMogr2/thumbnail/1280x960%3e/format/jpeg/quality/85",
       "imageMogr2/thumbnail/1280x960%3E/format/jpeg/quality/85"},
      {"imageMogr2/thumbnail/640x2560%3E/format/jpeg/quality/85",
       "imageMogr2/thumbnail/640x2560%3E/format/jpeg/quality/85"},
      {"imageMogr2/thumbnail/2560x1920>/format/webp/quality/85",
       "imageMogr2/thumbnail/2560x1920%3E/format/webp/quality/85"},
      {"imageMogr2/thumbnail/960x1600%3E/format/webp/quality/85",
       "imageMogr2/thumbnail/960x1600%3E/format/webp/quality/85"},

      // The forms the page no longer asks for.
      {"imageMogr2/thumbnail/500x", std::nullopt},
      {"imageMogr2/format/jpeg/thumbnail/500x", std::nullopt},
      {"imageMogr2/thumbnail/320x", std::nullopt},
      // Sizes outside the sets, or from the other form's set.
      {"imageMogr2/thumbnail/321x/format/webp/quality/80", std::nullopt},
      {"imageMogr2/thumbnail/120x/format/webp/quality/80", std::nullopt},
      {"imageMogr2/thumbnail/1600x/format/webp/quality/80", std::nullopt},
      {"imageMogr2/thumbnail/0320x/format/webp/quality/80", std::nullopt},
      {"imageMogr2/thumbnail/+320x/format/webp/quality/80", std::nullopt},
      {"imageMogr2/thumbnail/320x720%3E/format/webp/quality/85", std::nullopt},
      {"imageMogr2/thumbnail/1280x961%3E/format/webp/quality/85", std::nullopt},
      {"imageMogr2/thumbnail/1280x720%3E/format/webp/quality/85", std::nullopt},
      {"imageMogr2/thumbnail/99999x99999%3E/format/webp/quality/85", std::nullopt},
      // Each form with the other's quality, another quality, format or sign.
      {"imageMogr2/thumbnail/320x/format/webp/quality/85", std::nullopt},
      {"imageMogr2/thumbnail/1280x960%3E/format/webp/quality/80", std::nullopt},
      {"imageMogr2/thumbnail/320x/format/webp/quality/100", std::nullopt},
      {"imageMogr2/thumbnail/320x/format/png/quality/80", std::nullopt},
      {"imageMogr2/thumbnail/320x/format/jpg/quality/80", std::nullopt},
      {"imageMogr2/thumbnail/320x/format/WEBP/quality/80", std::nullopt},
      {"imageMogr2/thumbnail/1280x960/format/webp/quality/85", std::nullopt},
      {"imageMogr2/thumbnail/1280x960!/format/webp/quality/85", std::nullopt},
      {"imageMogr2/thumbnail/1280x960%3C/format/webp/quality/85", std::nullopt},
      {"imageMogr2/thumbnail/1280x960%253E/format/webp/quality/85", std::nullopt},
      {"imageMogr2/thumbnail/1280x960>>/format/webp/quality/85", std::nullopt},
      // Pieces missing, added, reordered or chained.
      {"imageMogr2/thumbnail/320x/format/webp", std::nullopt},
      {"imageMogr2/thumbnail/320x/quality/80", std::nullopt},
      {"imageMogr2/thumbnail/320x/format/webp/quality/80/", std::nullopt},
      {"imageMogr2/thumbnail/320x/format/webp/quality/80/strip", std::nullopt},
      {"imageMogr2/format/webp/thumbnail/320x/quality/80", std::nullopt},
      {"imageMogr2/thumbnail/320x/format/webp/quality/80&imageMogr2/format/png", std::nullopt},
      {"imageMogr2/thumbnail/320x/format/webp/quality/80|imageMogr2/format/png", std::nullopt},
      {"imageMogr2/thumbnail/320x/format/webp/quality/80&", std::nullopt},
      {"imageMogr2/thumbnail/x/format/webp/quality/80", std::nullopt},
      {"imageMogr2/thumbnail/", std::nullopt},
      {"imageMogr2/format/jpeg/", std::nullopt},
      {"imageMogr2/format/webp", std::nullopt},
      {"imagemogr2/thumbnail/320x/format/webp/quality/80", std::nullopt},
      {"imageMogr2%2Fthumbnail%2F320x%2Fformat%2Fwebp%2Fquality%2F80", std::nullopt},
      {"response-content-type=text/html", std::nullopt},
      {"acl", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(PageImageQuery(c.query), c.want);
  }
}

}  // namespace
}  // namespace kv::server
