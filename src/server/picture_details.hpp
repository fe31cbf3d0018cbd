#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "photos/store.hpp"
#include "platform/result.hpp"
#include "server/catalogue_index.hpp"

namespace kv::server {

// What the picture store knows of the pictures of one catalogue version, beside its index:
// each picture's pixel size, capture time and camera, and the timeline of every folder by the
// date each picture was taken. Built from the store's rows and the catalogue's text, it keeps
// neither: a few numbers per picture and the list of cameras. Immutable once built, so
// requests share it while a newer one is made.
//
// The date of a picture is its capture wall-clock time where the store knows it, else its
// record's lastModified read as a wall-clock time; timelines run newest first, pictures of
// equal date (and those without one, last) in catalogue order.
class PictureDetails {
 public:
  // A walk over the store's rows that have facts, as PictureStore::ForEachFacts gives them.
  using Rows = std::function<Status(const photos::PictureStore::FactsVisitor&)>;
  // The folder number that stands for all pictures.
  static constexpr std::size_t kAll = static_cast<std::size_t>(-1);

  // Matches the rows to the pictures of `index` (built from `text`) by object key. Fails
  // with the walk's error.
  static Result<std::shared_ptr<const PictureDetails>> Build(const CatalogueIndex& index,
                                                             std::string_view text,
                                                             const Rows& rows);

  // Picture count; equals the index's.
  std::size_t Total() const { return m_total; }
  // A digest of everything answers take from these details: details built from other facts
  // have another, details built again from the same facts the same. Never 0.
  std::uint64_t Version() const { return m_version; }
  // How many pictures a store row was found for.
  std::size_t Known() const { return m_known; }

  // The picture at position `i` of the timeline of folder number `folder` (its position in
  // the index's Folders(), or kAll), whose pictures in catalogue order are `pictures`.
  std::uint32_t At(std::size_t folder, const std::vector<std::uint32_t>* pictures,
                   std::size_t i) const;
  // The months of folder number `folder` (or kAll) in the order they first appear on its
  // timeline: "YYYY-MM" of each picture's date, "" for pictures without one.
  const CatalogueIndex::Months& MonthsOf(std::size_t folder) const;

  // Appends what is known of picture `n` as JSON: null when the store knows nothing of it,
  // else an object with only the known members of "w", "h", "taken", "offset" (only with
  // "taken") and "camera" (only when not empty).
  void AppendJSON(std::string& out, std::uint32_t n) const;

 private:
  friend class DetailsBuilder;

  // Capture time and offset in one number: seconds << 12 | (offset minutes + 2048), the low
  // bits 0 when there is no offset; kNoTime when there is no capture time.
  static constexpr std::int64_t kNoTime = std::numeric_limits<std::int64_t>::min();
  // Camera numbers: kNoRow for a picture the store knows nothing of, else 1 + the camera's
  // position in m_cameras, whose first name is "".
  static constexpr std::uint16_t kNoRow = 0;

  std::size_t m_total = 0;
  std::size_t m_known = 0;
  std::uint64_t m_version = 0;
  // A picture's facts in 16 bytes, read together.
  struct Facts {
    std::int64_t taken = kNoTime;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };
  // Per picture, empty when the store knows none of them.
  std::vector<Facts> m_facts;
  std::vector<std::uint16_t> m_camera;
  std::vector<std::string> m_cameras;
  // Timelines as picture numbers; an empty one is the catalogue order itself.
  std::vector<std::uint32_t> m_order;
  std::vector<std::vector<std::uint32_t>> m_folderOrders;
  CatalogueIndex::Months m_months;
  std::vector<CatalogueIndex::Months> m_folderMonths;
};

}  // namespace kv::server
