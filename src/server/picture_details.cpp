#include "server/picture_details.hpp"

#include <algorithm>
#include <functional>
#include <numeric>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "models/types.hpp"
#include "photos/facts.hpp"

namespace kv::server {
namespace {

std::uint64_t keyHash(std::string_view key) { return MixBits(std::hash<std::string_view>{}(key)); }

// Offsets beyond a day and a half are no time zone: such a value is dropped, not packed.
constexpr int kMaxOffset = 2047;
// Capture times far beyond any calendar a camera writes would not survive the packing.
constexpr std::int64_t kMaxTaken = std::int64_t{1} << 50;
constexpr std::int64_t kUndated = std::numeric_limits<std::int64_t>::min();

}  // namespace

// Everything the build needs for a moment and then lets go: the key hashes and the slot table
// that find a store row's picture, and each picture's date.
class DetailsBuilder {
 public:
  DetailsBuilder(const CatalogueIndex& index, std::string_view text)
      : m_index(index), m_text(text), m_out(std::make_shared<PictureDetails>()) {}

  Result<std::shared_ptr<const PictureDetails>> Run(const PictureDetails::Rows& rows) {
    const std::size_t n = m_index.Total();
    m_out->m_total = n;
    readPictures();
    KV_TRY(readRows(rows));
    // The slots found every row's picture: they are not needed for the timelines.
    std::vector<std::uint32_t>().swap(m_slots);
    std::vector<std::uint64_t>().swap(m_hashes);
    orderAll();
    orderFolders();
    countMonths();
    digest();
    return std::shared_ptr<const PictureDetails>(std::move(m_out));
  }

 private:
  // Each picture's key hash into the slot table, and its date from lastModified.
  void readPictures() {
    const std::size_t n = m_index.Total();
    m_hashes.resize(n);
    m_date.resize(n, kUndated);
    std::size_t slots = 16;
    while (slots < 2 * n) slots *= 2;
    m_slots.assign(slots, 0);
    m_mask = slots - 1;
    m_index.ForEachPicture(
        m_text, [&](std::uint32_t p, std::string_view key, std::string_view lastModified) {
          const std::uint64_t h = keyHash(key);
          m_hashes[p] = h;
          std::size_t at = h & m_mask;
          while (m_slots[at] != 0) at = (at + 1) & m_mask;
          m_slots[at] = p + 1;
          if (auto wall = photos::ParseWallTime(lastModified)) m_date[p] = *wall;
        });
  }

  Status readRows(const PictureDetails::Rows& rows) {
    bool named = false;
    std::string make, model;
    std::uint16_t camera = 1;
    std::unordered_map<std::string, std::uint16_t> cameraNumbers;
    PictureDetails& d = *m_out;
    d.m_cameras.emplace_back();
    cameraNumbers.emplace("", 1);
    return rows([&](std::string_view key, const photos::PictureFacts& facts) {
      const std::uint64_t h = keyHash(key);
      for (std::size_t at = h & m_mask; m_slots[at] != 0; at = (at + 1) & m_mask) {
        const std::uint32_t p = m_slots[at] - 1;
        // A 64-bit hash matching by chance among a million keys is rarer than a disk error.
        if (m_hashes[p] != h) continue;
        if (d.m_camera.empty()) allocate();
        // Rows come in key order, so neighbours often share a camera: name it only when it
        // differs from the last row's.
        if (!named || facts.make != make || facts.model != model) {
          named = true;
          make = facts.make;
          model = facts.model;
          std::string name = photos::CameraName(make, model);
          auto it = cameraNumbers.find(name);
          if (it == cameraNumbers.end() && d.m_cameras.size() < 0xFFFF) {
            it = cameraNumbers.emplace(name, static_cast<std::uint16_t>(d.m_cameras.size() + 1))
                     .first;
            d.m_cameras.push_back(std::move(name));
          }
          camera = it != cameraNumbers.end() ? it->second : 1;
        }
        if (d.m_camera[p] == PictureDetails::kNoRow) ++d.m_known;
        d.m_camera[p] = camera;
        PictureDetails::Facts& mine = d.m_facts[p];
        mine.width = facts.width;
        mine.height = facts.height;
        mine.taken = PictureDetails::kNoTime;
        if (facts.taken && *facts.taken > -kMaxTaken && *facts.taken < kMaxTaken) {
          mine.taken = *facts.taken * 4096;
          if (facts.offsetMinutes && *facts.offsetMinutes >= -kMaxOffset &&
              *facts.offsetMinutes <= kMaxOffset) {
            mine.taken += *facts.offsetMinutes + 2048;
          }
          m_date[p] = *facts.taken;
        }
      }
      return true;
    });
  }

  void allocate() {
    PictureDetails& d = *m_out;
    const std::size_t n = m_index.Total();
    d.m_camera.assign(n, PictureDetails::kNoRow);
    d.m_facts.assign(n, PictureDetails::Facts{});
  }

  // Newest first; equal dates, and the undated at the end, keep catalogue order. The date
  // and the picture number sort as one key, so the sort needs no stability of its own.
  void orderAll() {
    const std::size_t n = m_index.Total();
    std::vector<std::pair<std::int64_t, std::uint32_t>> keyed(n);
    for (std::uint32_t p = 0; p < n; ++p) keyed[p] = {m_date[p], p};
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    std::vector<std::uint32_t>& order = m_out->m_order;
    order.resize(n);
    bool same = true;
    for (std::uint32_t i = 0; i < n; ++i) {
      order[i] = keyed[i].second;
      same = same && order[i] == i;
    }
    // A timeline that is the catalogue order needs no list.
    if (same) std::vector<std::uint32_t>().swap(order);
  }

  // A folder's timeline is the whole timeline without the pictures of other folders: its
  // pictures' positions in that timeline, sorted.
  void orderFolders() {
    const std::size_t n = m_index.Total();
    const auto& all = m_out->m_order;
    std::vector<std::uint32_t> rank;
    if (!all.empty()) {
      rank.resize(n);
      for (std::uint32_t i = 0; i < n; ++i) rank[all[i]] = i;
    }
    const auto& folders = m_index.Folders();
    m_out->m_folderOrders.resize(folders.size());
    for (std::size_t f = 0; f < folders.size(); ++f) {
      if (all.empty()) continue;
      const auto& pictures = folders[f].pictures;
      std::vector<std::uint32_t> order(pictures.size());
      for (std::size_t i = 0; i < pictures.size(); ++i) order[i] = rank[pictures[i]];
      std::sort(order.begin(), order.end());
      bool same = true;
      for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = all[order[i]];
        same = same && order[i] == pictures[i];
      }
      if (!same) m_out->m_folderOrders[f] = std::move(order);
    }
  }

  // Month numbers in the order of the whole timeline; neighbours there share days, so a
  // month's name is made once per day seen rather than once per picture.
  void countMonths() {
    const std::size_t n = m_index.Total();
    PictureDetails& d = *m_out;
    std::vector<std::uint32_t> month(n);
    std::vector<std::string> names;
    std::unordered_map<std::string, std::uint32_t> numbers;
    std::optional<std::int64_t> lastDay;
    std::uint32_t current = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t p = d.m_order.empty() ? static_cast<std::uint32_t>(i) : d.m_order[i];
      const std::int64_t date = m_date[p];
      const std::int64_t day =
          date == kUndated ? kUndated : date / 86400 - (date % 86400 < 0 ? 1 : 0);
      if (!lastDay || day != *lastDay) {
        lastDay = day;
        std::string name = day == kUndated ? std::string() : photos::FormatTaken(day * 86400);
        name.resize(std::min<std::size_t>(name.size(), 7));
        auto [it, added] = numbers.try_emplace(name, static_cast<std::uint32_t>(names.size()));
        if (added) names.push_back(std::move(name));
        current = it->second;
      }
      month[p] = current;
    }
    std::vector<std::int64_t>().swap(m_date);

    std::vector<std::uint32_t> counts(names.size(), 0);
    auto count = [&](std::size_t size, const auto& pictureAt) {
      CatalogueIndex::Months out;
      std::vector<std::uint32_t> seen;
      for (std::size_t i = 0; i < size; ++i) {
        const std::uint32_t m = month[pictureAt(i)];
        if (counts[m]++ == 0) seen.push_back(m);
      }
      out.reserve(seen.size());
      for (std::uint32_t m : seen) {
        out.emplace_back(names[m], counts[m]);
        counts[m] = 0;
      }
      return out;
    };
    d.m_months = count(n, [&](std::size_t i) {
      return d.m_order.empty() ? static_cast<std::uint32_t>(i) : d.m_order[i];
    });
    const auto& folders = m_index.Folders();
    d.m_folderMonths.resize(folders.size());
    for (std::size_t f = 0; f < folders.size(); ++f) {
      const auto& pictures = folders[f].pictures;
      d.m_folderMonths[f] =
          count(pictures.size(), [&](std::size_t i) { return d.At(f, &pictures, i); });
    }
  }

  // The facts of every picture in order, and the names of the cameras they point to: the
  // timelines and months follow from these and the catalogue version.
  void digest() {
    PictureDetails& d = *m_out;
    std::uint64_t h = MixBits(0x6b762d6465746c73ULL ^ d.m_total);
    for (std::size_t p = 0; p < d.m_camera.size(); ++p) {
      const PictureDetails::Facts& f = d.m_facts[p];
      h = MixBits(h ^ static_cast<std::uint64_t>(f.taken));
      h = MixBits(h ^ (std::uint64_t{f.width} << 32 | f.height));
      h = MixBits(h ^ d.m_camera[p]);
    }
    for (const auto& name : d.m_cameras) h = MixBits(h ^ std::hash<std::string>{}(name));
    d.m_version = h != 0 ? h : 1;
  }

  const CatalogueIndex& m_index;
  std::string_view m_text;
  std::shared_ptr<PictureDetails> m_out;
  std::vector<std::uint64_t> m_hashes;  // per picture
  std::vector<std::uint32_t> m_slots;   // picture number + 1, 0 for free
  std::size_t m_mask = 0;
  std::vector<std::int64_t> m_date;  // per picture, wall-clock seconds or kUndated
};

Result<std::shared_ptr<const PictureDetails>> PictureDetails::Build(const CatalogueIndex& index,
                                                                    std::string_view text,
                                                                    const Rows& rows) {
  return DetailsBuilder(index, text).Run(rows);
}

std::uint32_t PictureDetails::At(std::size_t folder, const std::vector<std::uint32_t>* pictures,
                                 std::size_t i) const {
  if (folder == kAll) return m_order.empty() ? static_cast<std::uint32_t>(i) : m_order[i];
  const auto& order = m_folderOrders[folder];
  return order.empty() ? (*pictures)[i] : order[i];
}

const CatalogueIndex::Months& PictureDetails::MonthsOf(std::size_t folder) const {
  return folder == kAll ? m_months : m_folderMonths[folder];
}

void PictureDetails::AppendJSON(std::string& out, std::uint32_t n) const {
  if (m_camera.empty() || m_camera[n] == kNoRow) {
    out += "null";
    return;
  }
  out += '{';
  bool first = true;
  auto member = [&](std::string_view name) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += name;
    out += "\":";
  };
  const Facts& f = m_facts[n];
  if (f.width != 0) {
    member("w");
    fmt::format_to(std::back_inserter(out), "{}", f.width);
  }
  if (f.height != 0) {
    member("h");
    fmt::format_to(std::back_inserter(out), "{}", f.height);
  }
  if (f.taken != kNoTime) {
    const std::int64_t packed = f.taken;
    member("taken");
    out += '"';
    out += photos::FormatTaken(packed >> 12);
    out += '"';
    if (const int code = static_cast<int>(packed & 4095); code != 0) {
      member("offset");
      out += '"';
      out += photos::FormatOffset(code - 2048);
      out += '"';
    }
  }
  if (const auto& camera = m_cameras[m_camera[n] - 1]; !camera.empty()) {
    member("camera");
    models::AppendJSONString(out, camera);
  }
  out += '}';
}

}  // namespace kv::server
