#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/types.hpp"
#include "server/catalogue_index.hpp"

namespace kv::server::testing {

// The picture texts an index holds, in catalogue order.
inline std::vector<std::string> Pictures(const CatalogueIndex& index, std::string_view text) {
  std::vector<std::string> out;
  for (std::uint32_t n = 0; n < index.Total(); ++n) out.emplace_back(index.Record(text, n));
  return out;
}

// A catalogue of pictures in folders and months, newest first, with a few that are not
// pictures and one without a date.
struct Sample {
  std::string text;
  std::vector<models::FileInfo> pictures;

  Sample() {
    std::vector<models::FileInfo> files;
    auto add = [&](const std::string& key, std::string type, std::string date) {
      models::FileInfo f;
      f.Key = "photos/" + key;
      f.Name = key.substr(key.rfind('/') + 1);
      f.URL = "https://b.example/photos/" + key;
      f.Type = std::move(type);
      f.LastModified = std::move(date);
      f.Size = static_cast<std::int64_t>(files.size() * 1000 + 7);
      files.push_back(f);
      if (f.Type.starts_with("image")) pictures.push_back(f);
    };
    add("2024/05/a.jpg", "image/jpeg", "2024-05-20T10:00:00+08:00");
    add("2024/05/clip.mp4", "video/mp4", "2024-05-19T10:00:00+08:00");
    add("2023/12/b.jpg", "image/jpeg", "2024-05-02T10:00:00+08:00");
    add("2024/04/c<&>.png", "image/png", "2024-04-30T10:00:00+08:00");
    add("2024/04/d.heic", "image/heic", "2024-04-01T10:00:00+08:00");
    add("2023/12/e.jpg", "image/jpeg", "2023-12-31T23:00:00+08:00");
    add("2024/05/f.jpg", "image/jpeg", "");
    add("2023/12/g.jpg", "image/jpeg", "2023-12-01T10:00:00+08:00");
    text = models::MarshalCatalogue(files);
  }
};

// The records as one JSON array, as a batch answer holds them.
inline std::string JoinArray(const std::vector<std::string>& records) {
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) out += (i ? "," : "") + records[i];
  return out + "]";
}

}  // namespace kv::server::testing
