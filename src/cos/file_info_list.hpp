#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "models/types.hpp"
#include "platform/result.hpp"

namespace kv::cos {

// The catalogue records of one listing, held compactly: a record keeps only what the listing
// gave (key, size, last-modified text, ETag), packed into shared blocks, and its name, type and
// URL are derived from the key when it is read. The forms the service gives take less room
// and read back unchanged: a last-modified time "YYYY-MM-DDTHH:MM:SS.mmmZ" takes 8 bytes, an
// ETag of 32 lower-case hexadecimal digits 16. A million records take tens of megabytes.
// Move-only.
class FileInfoList {
 public:
  // Records whose URLs begin with `baseURL` (BuildBaseURL's value).
  explicit FileInfoList(std::string baseURL);
  // A list moved from is empty. Not noexcept: moving a std::deque may allocate.
  FileInfoList(FileInfoList&& other);  // NOLINT(performance-noexcept-move-constructor)
  FileInfoList& operator=(FileInfoList&& other) noexcept;
  FileInfoList(const FileInfoList&) = delete;
  FileInfoList& operator=(const FileInfoList&) = delete;
  ~FileInfoList();

  // Appends the record of a listed object; `etag` as listed without its quotes. Fails only
  // for a key of 4 GiB, a time or an ETag of 32 KiB, or beyond 4 G records.
  Status Add(std::string_view key, std::int64_t size, std::string_view lastModified,
             std::string_view etag = {});

  std::size_t size() const { return m_entries.size(); }
  bool empty() const { return m_entries.empty(); }

  // Orders the records newest first by their RFC 3339 times; records whose time does not parse
  // go last, ordered by name byte by byte. Records with equal times come in no promised order.
  void Sort();

  // Fills `out` with record `i` (i < size()), reusing the storage of its strings.
  void Read(std::size_t i, models::FileInfo& out) const;
  // Record `i` (i < size()) as a record of its own.
  models::FileInfo operator[](std::size_t i) const;

  // The listed facts of record `i` (i < size()) without building its record; the key stays
  // valid as long as the list.
  std::string_view Key(std::size_t i) const { return key(m_entries[i]); }
  std::int64_t Size(std::size_t i) const { return m_entries[i].size; }
  // The record's MIME type, as Read gives it.
  std::string Type(std::size_t i) const;
  // Replaces `out` with the ETag of record `i` (i < size()), as it was added.
  void ReadETag(std::size_t i, std::string& out) const;
  std::string ETag(std::size_t i) const;

 private:
  struct Entry {
    const char* text;  // the key, the last-modified time, then the ETag, in one of m_blocks
    std::int64_t size;
    std::uint32_t keyLength;
    // Bytes stored. With kPacked the time is the 8-byte number made of the 17 digits of a
    // "YYYY-MM-DDTHH:MM:SS.mmmZ" text, and the ETag the 16 bytes of 32 lower-case hexadecimal
    // digits; otherwise each is its text.
    std::uint16_t lastModifiedLength;
    std::uint16_t etagLength;
  };
  static constexpr std::uint16_t kPacked = 0x8000;

  // The length of a packed time's text.
  static constexpr std::size_t kTimeLength = 24;

  std::string_view key(const Entry& e) const { return {e.text, e.keyLength}; }
  // The last-modified text, unpacked into `buf` when it is stored packed.
  static std::string_view lastModified(const Entry& e, char (&buf)[kTimeLength]);
  char* allocate(std::size_t bytes);

  std::string m_base;
  // A deque grows without moving what it holds: no moment with the old and the new array both
  // alive, as a growing vector has.
  std::deque<Entry> m_entries;
  std::vector<std::unique_ptr<char[]>> m_blocks;
  char* m_free = nullptr;  // unused rest of the last block
  std::size_t m_left = 0;
};

}  // namespace kv::cos
