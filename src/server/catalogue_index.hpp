#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv::server {

// A strong 64-bit mixer (the splitmix64 finaliser): every input bit reaches every output bit.
inline std::uint64_t MixBits(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// A keyed bijection of [0, n): position i of a shuffled list of n items is item Shuffle(i).
// The seed alone decides the order, so a visitor's batches need no state on the server and
// never repeat or skip an item. A Feistel network on the smallest even-bit power of two not
// below n, walking the cycle until it lands inside [0, n).
class Shuffle {
 public:
  Shuffle(std::uint64_t n, std::uint64_t seed);
  // The item at position `i` (< n).
  std::uint64_t operator()(std::uint64_t i) const;

 private:
  std::uint64_t encrypt(std::uint64_t x) const;

  static constexpr int kRounds = 6;
  std::uint64_t m_n;
  unsigned m_halfBits = 0;
  std::uint64_t m_mask = 0;
  std::uint64_t m_keys[kRounds] = {};
};

// How the pictures of a folder are ordered for batches.
enum class CatalogueView { kDate, kRandom };

class PictureDetails;

// The picture records of one catalogue text, for answering a visitor with what is shown
// instead of the whole catalogue. Holds no copy of the records: each picture is a position
// and a length in the text, which the owner keeps alive and unchanged as long as the index.
// Pictures are the records whose "type" is a text beginning with "image", as the page counts
// them; they keep the catalogue's order (newest first).
class CatalogueIndex {
 public:
  // The months of a folder: "YYYY-MM" (or "" for a record without such a date) and the
  // pictures of each, in the order of their first appearance.
  using Months = std::vector<std::pair<std::string, std::uint32_t>>;

  struct Folder {
    std::string path;                     // relative to the base, without a final "/"
    std::vector<std::uint32_t> pictures;  // picture numbers, catalogue order
    Months months;
  };

  // Picture count of the whole catalogue.
  std::size_t Total() const { return m_start.size(); }
  // The key prefix the folders are named below: the deepest folder holding every picture.
  const std::string& Base() const { return m_base; }
  // Every folder level below the base, in byte order of their paths.
  const std::vector<Folder>& Folders() const { return m_folders; }

  // The folder at `path` ("" for all pictures): its picture count, or 0 when unknown.
  std::size_t Count(std::string_view path) const;
  // The months of the folder at `path` ("" for all pictures); empty when unknown.
  const Months& MonthsOf(std::string_view path) const;

  // The summary answer for the folder at `path`: version, total, base, folders, count, months;
  // the months by the dates of `details` when given (built for this index).
  std::string Summary(std::string_view version, std::string_view path,
                      const PictureDetails* details = nullptr) const;

  // The batch answer: a JSON array of the records at positions [from, from + count) of the
  // folder's order, each the catalogue's own object text; "[]" past the end or for an
  // unknown folder. `text` is the text the index was built from. With `details` (built for
  // this index) the date view follows their timeline; `withDetails` makes the answer
  // {"records":[...],"details":[...]}, one entry of details per record (all null without
  // `details`).
  std::string Batch(std::string_view text, CatalogueView view, std::string_view path,
                    std::uint64_t seed, std::uint64_t from, std::uint64_t count,
                    const PictureDetails* details = nullptr, bool withDetails = false) const;

  // Reads each picture's key and lastModified again from `text` (the text the index was
  // built from), in picture order: the decoded values, empty when missing or not a text.
  // Keeps none of them.
  using PictureVisitor =
      std::function<void(std::uint32_t n, std::string_view key, std::string_view lastModified)>;
  void ForEachPicture(std::string_view text, const PictureVisitor& visit) const;

  // The catalogue's own text of picture `n`, from "{" to "}".
  std::string_view Record(std::string_view text, std::uint32_t n) const {
    return text.substr(m_start[n], m_length[n]);
  }

 private:
  friend class IndexBuilder;
  friend class PictureReader;
  const Folder* find(std::string_view path) const;

  std::vector<std::uint64_t> m_start;
  std::vector<std::uint32_t> m_length;
  Months m_months;  // of all pictures
  std::string m_base;
  std::vector<Folder> m_folders;
  std::string m_foldersJSON;  // the folder list as the summary writes it, made once
};

// What one reading of a catalogue text found.
struct IndexedCatalogue {
  bool wellFormed = false;  // one well-formed JSON value, as strictly as the syntax check
  // The pictures when the text is an array of objects; null otherwise.
  std::shared_ptr<const CatalogueIndex> index;
};

// Reads the catalogue text in one pass: checks its JSON syntax and indexes its records.
IndexedCatalogue IndexCatalogue(std::string_view text);

}  // namespace kv::server
