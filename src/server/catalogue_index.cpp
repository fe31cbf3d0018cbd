#include "server/catalogue_index.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "models/types.hpp"
#include "platform/json_check.hpp"
#include "server/picture_details.hpp"

namespace kv::server {
namespace {

// Lets the folder and month tables be searched with a view, without making a string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using TextTable = std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>>;

// A string value seen in a record: its raw contents and whether they hold escapes.
struct RawString {
  std::string_view raw;
  bool escaped = false;
  bool present = false;  // the member exists with a text value

  std::string text() const { return escaped ? platform::DecodeJSONString(raw) : std::string(raw); }
};

// The members of a record the index reads.
enum class Field { kNone, kKey, kType, kLastModified };

Field fieldOf(std::string_view name) {
  if (name == "key") return Field::kKey;
  if (name == "type") return Field::kType;
  if (name == "lastModified") return Field::kLastModified;
  return Field::kNone;
}

bool isMonth(std::string_view s) {
  if (s.size() < 7) return false;
  for (int i : {0, 1, 2, 3, 5, 6}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return s[4] == '-';
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shuffle

Shuffle::Shuffle(std::uint64_t n, std::uint64_t seed) : m_n(n) {
  // Half the bits of the smallest power of four not below n: the network needs even halves.
  while (m_halfBits < 32 && (std::uint64_t{1} << (2 * m_halfBits)) < n) ++m_halfBits;
  m_mask = (std::uint64_t{1} << m_halfBits) - 1;
  std::uint64_t state = seed;
  for (auto& key : m_keys) {
    state += 0x9e3779b97f4a7c15ULL;
    key = MixBits(state);
  }
}

std::uint64_t Shuffle::encrypt(std::uint64_t x) const {
  std::uint64_t left = x >> m_halfBits;
  std::uint64_t right = x & m_mask;
  for (std::uint64_t key : m_keys) {
    std::uint64_t next = left ^ (MixBits(right ^ key) & m_mask);
    left = right;
    right = next;
  }
  return (left << m_halfBits) | right;
}

std::uint64_t Shuffle::operator()(std::uint64_t i) const {
  if (m_n <= 1) return i;
  // The network permutes [0, 4^h); following the cycle from i until it comes back inside
  // [0, n) permutes [0, n). The domain is under four times n, so few steps are needed.
  std::uint64_t x = encrypt(i);
  while (x >= m_n) x = encrypt(x);
  return x;
}

// ---------------------------------------------------------------------------------------------
// Building

class IndexBuilder {
 public:
  explicit IndexBuilder(std::string_view s) : m_s(s) {}

  IndexedCatalogue Run() {
    IndexedCatalogue out;
    m_index = std::make_shared<CatalogueIndex>();
    // Room for records of 128 bytes or more without growing (ours are about 280): growing
    // copies the lists again and again. Room not used is never touched, so it costs no memory,
    // and the lists are cut to size at the end.
    const std::size_t expected = m_s.size() / 128 + 16;
    m_index->m_start.reserve(expected);
    m_index->m_length.reserve(expected);
    m_month.reserve(expected);
    m_dirOf.reserve(expected);
    out.wellFormed = platform::ScanJSON(m_s, *this);
    if (!out.wellFormed || !m_records) return out;
    finish();
    out.index = std::move(m_index);
    return out;
  }

  // ----- what the syntax check passes: the records of a top-level array of objects -----

  void Open(char bracket, std::size_t depth, std::size_t at) {
    if (depth == 0) {
      m_records = bracket == '[';
      return;
    }
    // A value other than a text leaves the member without one.
    if (m_field != Field::kNone) setField(RawString{});
    if (depth == 1) {
      if (bracket == '{') {
        beginRecord(at);
      } else {
        m_records = false;
      }
    }
  }

  void Close(char bracket, std::size_t depth, std::size_t end) {
    if (depth == 1 && bracket == '{') endRecord(end);
  }

  // Notes which field of a record the member's value is.
  void Name(std::string_view raw, bool escaped, std::size_t depth) {
    m_field = Field::kNone;
    if (depth == 2 && m_records)
      m_field = escaped ? fieldOf(platform::DecodeJSONString(raw)) : fieldOf(raw);
  }

  void String(std::string_view raw, bool escaped, std::size_t depth) {
    if (depth <= 1) m_records = false;
    if (m_field != Field::kNone) setField(RawString{raw, escaped, true});
  }

  void Scalar(std::string_view /*raw*/, std::size_t depth) {
    if (depth <= 1) m_records = false;
    if (m_field != Field::kNone) setField(RawString{});
  }

 private:
  // ----- records -----

  void setField(RawString value) {
    switch (m_field) {
      case Field::kKey:
        m_key = value;
        break;
      case Field::kType:
        m_type = value;
        break;
      case Field::kLastModified:
        m_lastModified = value;
        break;
      case Field::kNone:
        break;
    }
    m_field = Field::kNone;
  }

  void beginRecord(std::size_t at) {
    m_recordStart = at;
    m_key = m_type = m_lastModified = RawString{};
    m_field = Field::kNone;
  }

  // The record that began at m_recordStart ends just before `end`.
  void endRecord(std::size_t end) {
    m_field = Field::kNone;
    if (!m_records || !m_type.present) return;
    // Most types hold no escapes; only those need decoding before the comparison.
    if (m_type.escaped ? !m_type.text().starts_with("image") : !m_type.raw.starts_with("image")) {
      return;
    }
    CatalogueIndex& ix = *m_index;
    ix.m_start.push_back(m_recordStart);
    ix.m_length.push_back(static_cast<std::uint32_t>(end - m_recordStart));
    m_month.push_back(monthNumber());
    m_dirOf.push_back(dirNumber());
  }

  std::uint32_t monthNumber() {
    const std::string decoded = m_lastModified.escaped ? m_lastModified.text() : std::string();
    std::string_view month;
    if (m_lastModified.present) {
      std::string_view date =
          m_lastModified.escaped ? std::string_view(decoded) : m_lastModified.raw;
      if (isMonth(date)) month = date.substr(0, 7);
    }
    return number(m_months, m_monthNames, m_lastMonth, month);
  }

  std::uint32_t dirNumber() {
    const std::string decoded = m_key.escaped ? m_key.text() : std::string();
    std::string_view key = m_key.escaped ? std::string_view(decoded) : m_key.raw;
    auto slash = key.rfind('/');
    return number(m_dirs, m_dirNames, m_lastDir, key.substr(0, slash == key.npos ? 0 : slash + 1));
  }

  // The number of `text` in a table of names, adding it when new. Neighbouring records
  // mostly share it, so the last one is tried first.
  static std::uint32_t number(TextTable& table, std::vector<std::string>& names,
                              std::uint32_t& last, std::string_view text) {
    if (!names.empty() && names[last] == text) return last;
    auto it = table.find(text);
    if (it == table.end()) {
      it = table.emplace(std::string(text), static_cast<std::uint32_t>(names.size())).first;
      names.emplace_back(text);
    }
    last = it->second;
    return last;
  }

  // The folder tree, once every picture is known.
  void finish() {
    CatalogueIndex& ix = *m_index;
    // The base: the longest "/"-ended prefix every picture's folder starts with.
    std::string base;
    if (!m_dirNames.empty()) {
      base = m_dirNames.front();
      for (const auto& dir : m_dirNames) {
        std::size_t same = 0;
        while (same < base.size() && same < dir.size() && base[same] == dir[same]) ++same;
        base.resize(same);
      }
      auto slash = base.rfind('/');
      base.resize(slash == std::string::npos ? 0 : slash + 1);
    }
    ix.m_base = base;

    // Each folder level below the base, and the levels each distinct folder lies in.
    std::unordered_map<std::string, std::uint32_t> folderNumbers;
    std::vector<std::string> folderPaths;
    std::vector<std::vector<std::uint32_t>> levelsOf(m_dirNames.size());
    for (std::size_t d = 0; d < m_dirNames.size(); ++d) {
      const std::string& dir = m_dirNames[d];
      for (auto end = dir.find('/', base.size()); end != std::string::npos;
           end = dir.find('/', end + 1)) {
        std::string path = dir.substr(base.size(), end - base.size());
        auto [it, added] =
            folderNumbers.try_emplace(path, static_cast<std::uint32_t>(folderPaths.size()));
        if (added) folderPaths.push_back(path);
        levelsOf[d].push_back(it->second);
      }
    }
    // Byte order of the paths, as the folder list is written.
    std::vector<std::uint32_t> order(folderPaths.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return folderPaths[a] < folderPaths[b]; });
    std::vector<std::uint32_t> rank(order.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) rank[order[i]] = i;
    for (auto& levels : levelsOf) {
      for (auto& f : levels) f = rank[f];
    }
    ix.m_folders.resize(folderPaths.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) {
      ix.m_folders[i].path = std::move(folderPaths[order[i]]);
    }

    // Exact sizes first, so the lists hold no spare room.
    std::vector<std::uint32_t> perDir(m_dirNames.size(), 0);
    for (std::uint32_t d : m_dirOf) ++perDir[d];
    std::vector<std::size_t> sizes(ix.m_folders.size(), 0);
    for (std::size_t d = 0; d < levelsOf.size(); ++d) {
      for (std::uint32_t f : levelsOf[d]) sizes[f] += perDir[d];
    }
    for (std::size_t f = 0; f < sizes.size(); ++f) ix.m_folders[f].pictures.reserve(sizes[f]);
    for (std::uint32_t n = 0; n < m_dirOf.size(); ++n) {
      for (std::uint32_t f : levelsOf[m_dirOf[n]]) ix.m_folders[f].pictures.push_back(n);
    }

    // Counted once here, so a summary costs no pass over the pictures, and the pictures'
    // months need not be kept.
    std::vector<std::uint32_t> counts;
    ix.m_months = countMonths(nullptr, counts);
    for (auto& folder : ix.m_folders) folder.months = countMonths(&folder.pictures, counts);

    std::string& json = ix.m_foldersJSON;
    json.assign(1, '[');
    for (std::size_t f = 0; f < ix.m_folders.size(); ++f) {
      if (f > 0) json += ',';
      json += '[';
      models::AppendJSONString(json, ix.m_folders[f].path);
      fmt::format_to(std::back_inserter(json), ",{}]", ix.m_folders[f].pictures.size());
    }
    json += ']';
    ix.m_start.shrink_to_fit();
    ix.m_length.shrink_to_fit();
  }

  // The months of these pictures (all when null); `counts` is scratch space, left zeroed.
  CatalogueIndex::Months countMonths(const std::vector<std::uint32_t>* pictures,
                                     std::vector<std::uint32_t>& counts) const {
    const std::size_t n = pictures != nullptr ? pictures->size() : m_month.size();
    // Month numbers follow the catalogue's first appearances; a folder sees them in its own.
    counts.resize(m_monthNames.size(), 0);
    std::vector<std::uint32_t> seen;
    for (std::size_t i = 0; i < n; ++i) {
      std::uint32_t m = m_month[pictures != nullptr ? (*pictures)[i] : i];
      if (counts[m]++ == 0) seen.push_back(m);
    }
    CatalogueIndex::Months out;
    out.reserve(seen.size());
    for (std::uint32_t m : seen) {
      out.emplace_back(m_monthNames[m], counts[m]);
      counts[m] = 0;  // ready for the next folder without clearing every month
    }
    return out;
  }

  std::string_view m_s;
  bool m_records = true;  // an array whose elements are all objects, so far

  std::shared_ptr<CatalogueIndex> m_index;
  std::size_t m_recordStart = 0;
  Field m_field = Field::kNone;
  RawString m_key, m_type, m_lastModified;

  TextTable m_months;
  std::vector<std::string> m_monthNames;
  std::vector<std::uint32_t> m_month;  // per picture, its month's number in m_monthNames
  std::uint32_t m_lastMonth = 0;
  TextTable m_dirs;
  std::vector<std::string> m_dirNames;
  std::uint32_t m_lastDir = 0;
  std::vector<std::uint32_t> m_dirOf;  // per picture, its folder's number in m_dirNames
};

IndexedCatalogue IndexCatalogue(std::string_view text) { return IndexBuilder(text).Run(); }

// ---------------------------------------------------------------------------------------------
// Reading the pictures again

// Finds the pictures by where their records begin, so the text is read as the index read it
// without deciding again which records are pictures.
class PictureReader {
 public:
  PictureReader(const CatalogueIndex& index, const CatalogueIndex::PictureVisitor& visit)
      : m_index(index), m_visit(visit) {}

  void Open(char bracket, std::size_t depth, std::size_t at) {
    if (m_field != Field::kNone) setField(RawString{});
    if (depth == 1 && bracket == '{' && m_next < m_index.Total() && m_index.m_start[m_next] == at) {
      m_inPicture = true;
      m_key = m_lastModified = RawString{};
    }
  }

  void Close(char bracket, std::size_t depth, std::size_t /*end*/) {
    if (depth != 1 || bracket != '{' || !m_inPicture) return;
    m_inPicture = false;
    m_field = Field::kNone;
    const std::string key = m_key.escaped ? m_key.text() : std::string();
    const std::string date = m_lastModified.escaped ? m_lastModified.text() : std::string();
    m_visit(m_next++, m_key.escaped ? std::string_view(key) : m_key.raw,
            m_lastModified.escaped ? std::string_view(date) : m_lastModified.raw);
  }

  void Name(std::string_view raw, bool escaped, std::size_t depth) {
    m_field = Field::kNone;
    if (depth == 2 && m_inPicture)
      m_field = escaped ? fieldOf(platform::DecodeJSONString(raw)) : fieldOf(raw);
  }

  void String(std::string_view raw, bool escaped, std::size_t /*depth*/) {
    if (m_field != Field::kNone) setField(RawString{raw, escaped, true});
  }

  void Scalar(std::string_view /*raw*/, std::size_t /*depth*/) {
    if (m_field != Field::kNone) setField(RawString{});
  }

 private:
  void setField(RawString value) {
    if (m_field == Field::kKey) m_key = value;
    if (m_field == Field::kLastModified) m_lastModified = value;
    m_field = Field::kNone;
  }

  const CatalogueIndex& m_index;
  const CatalogueIndex::PictureVisitor& m_visit;
  std::uint32_t m_next = 0;
  bool m_inPicture = false;
  Field m_field = Field::kNone;
  RawString m_key, m_lastModified;
};

void CatalogueIndex::ForEachPicture(std::string_view text, const PictureVisitor& visit) const {
  PictureReader reader(*this, visit);
  (void)platform::ScanJSON(text, reader);
}

// ---------------------------------------------------------------------------------------------
// Answers

const CatalogueIndex::Folder* CatalogueIndex::find(std::string_view path) const {
  auto it = std::lower_bound(m_folders.begin(), m_folders.end(), path,
                             [](const Folder& f, std::string_view p) { return f.path < p; });
  if (it == m_folders.end() || it->path != path) return nullptr;
  return &*it;
}

std::size_t CatalogueIndex::Count(std::string_view path) const {
  if (path.empty()) return Total();
  const Folder* f = find(path);
  return f != nullptr ? f->pictures.size() : 0;
}

const CatalogueIndex::Months& CatalogueIndex::MonthsOf(std::string_view path) const {
  static const Months kNone;
  if (path.empty()) return m_months;
  const Folder* f = find(path);
  return f != nullptr ? f->months : kNone;
}

std::string CatalogueIndex::Summary(std::string_view version, std::string_view path,
                                    const PictureDetails* details) const {
  if (details != nullptr && details->Total() != Total()) details = nullptr;
  const Months* months = &MonthsOf(path);
  if (details != nullptr) {
    const Folder* f = path.empty() ? nullptr : find(path);
    if (f != nullptr) {
      months = &details->MonthsOf(static_cast<std::size_t>(f - m_folders.data()));
    } else if (path.empty()) {
      months = &details->MonthsOf(PictureDetails::kAll);
    }
  }
  std::string out = "{\"version\":";
  models::AppendJSONString(out, version);
  fmt::format_to(std::back_inserter(out), ",\"total\":{},\"base\":", Total());
  models::AppendJSONString(out, m_base);
  out += ",\"folders\":";
  out += m_foldersJSON;
  fmt::format_to(std::back_inserter(out), ",\"count\":{},\"months\":[", Count(path));
  bool first = true;
  for (const auto& [month, count] : *months) {
    if (!first) out += ',';
    first = false;
    out += '[';
    models::AppendJSONString(out, month);
    fmt::format_to(std::back_inserter(out), ",{}]", count);
  }
  out += "]}";
  return out;
}

std::string CatalogueIndex::Batch(std::string_view text, CatalogueView view, std::string_view path,
                                  std::uint64_t seed, std::uint64_t from, std::uint64_t count,
                                  const PictureDetails* details, bool withDetails) const {
  if (details != nullptr && details->Total() != Total()) details = nullptr;
  const Folder* f = path.empty() ? nullptr : find(path);
  const std::uint64_t n = path.empty() ? Total() : (f != nullptr ? f->pictures.size() : 0);
  const std::size_t folder =
      f != nullptr ? static_cast<std::size_t>(f - m_folders.data()) : PictureDetails::kAll;
  const std::vector<std::uint32_t>* pictures = f != nullptr ? &f->pictures : nullptr;
  std::vector<std::uint32_t> shown;
  if (from < n) {
    const std::uint64_t end = std::min(n, from + count);
    shown.reserve(end - from);
    std::optional<Shuffle> shuffle;
    if (view == CatalogueView::kRandom) shuffle.emplace(n, seed);
    for (std::uint64_t p = from; p < end; ++p) {
      if (shuffle) {
        std::uint64_t at = (*shuffle)(p);
        shown.push_back(static_cast<std::uint32_t>(pictures != nullptr ? (*pictures)[at] : at));
      } else if (details != nullptr) {
        shown.push_back(details->At(folder, pictures, p));
      } else {
        shown.push_back(static_cast<std::uint32_t>(pictures != nullptr ? (*pictures)[p] : p));
      }
    }
  }
  std::string out = withDetails ? "{\"records\":[" : "[";
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (i > 0) out += ',';
    out += Record(text, shown[i]);
  }
  out += ']';
  if (!withDetails) return out;
  out += ",\"details\":[";
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (i > 0) out += ',';
    if (details != nullptr) {
      details->AppendJSON(out, shown[i]);
    } else {
      out += "null";
    }
  }
  out += "]}";
  return out;
}

}  // namespace kv::server
