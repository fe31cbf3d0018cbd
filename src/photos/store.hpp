#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "photos/facts.hpp"
#include "platform/result.hpp"

namespace kv::photos {

// One picture as the store keeps it: the object version it was read from, and what was read
// or why it could not be.
struct StoredPicture {
  std::string key;   // object key, any bytes
  std::string etag;  // the object's ETag as listed (quotes removed)
  std::int64_t size = 0;
  PictureFacts facts;  // meaningful when error is empty
  std::string error;   // why the picture could not be read; empty when it was
};

// How many pictures the store knows and the catalogue size the last pass saw.
struct StoreCounts {
  std::uint64_t read = 0;       // rows with facts
  std::uint64_t failed = 0;     // rows with an error
  std::uint64_t catalogue = 0;  // pictures in the catalogue at the last pass (0: no pass yet)
};

// The picture store, data/pictures.db: one SQLite database in WAL mode, so a daemon reads
// while a build writes. Values are always bound, never pasted into SQL. Move-only; one thread
// at a time uses a store (each thread that needs one opens its own).
//
// Reads fail with "读取图片信息库 <path> 失败: <cause>", writes with
// "写入图片信息库 <path> 失败: <cause>": a corrupt page, a lock held longer than `busy`, a
// write to a store opened for reading.
class PictureStore {
 public:
  enum class Mode { kRead, kWrite };

  PictureStore(PictureStore&&) noexcept;
  PictureStore& operator=(PictureStore&&) noexcept;
  ~PictureStore();

  // Opens (and in kWrite mode creates, with its layout) the store at `path`, waiting at most
  // `busy` for a lock held by another process; kRead opens read-only and never waits for a
  // writer. Fails with "打开图片信息库 <path> 失败: <cause>" when the file cannot be opened
  // (kRead: also when it does not exist), is not a store, was written by a newer program,
  // is corrupt or stays locked. The directory must exist.
  static Result<PictureStore> Open(const std::string& path, Mode mode,
                                   std::chrono::milliseconds busy = std::chrono::seconds(5));

  // Every row's key, ETag and size, in byte order of the keys. A callback returning false
  // stops the walk.
  using KeyVisitor =
      std::function<bool(std::string_view key, std::string_view etag, std::int64_t size)>;
  Status ForEachKey(const KeyVisitor& visit);

  // Every row read without error, with its facts, in byte order of the keys. The references
  // are valid only during the call.
  using FactsVisitor = std::function<bool(std::string_view key, const PictureFacts& facts)>;
  Status ForEachFacts(const FactsVisitor& visit);

  // Inserts or replaces these rows in one transaction: all of them or none.
  Status Put(const std::vector<StoredPicture>& rows);
  // Removes the rows of these keys in one transaction.
  Status Remove(const std::vector<std::string>& keys);
  // Records how many pictures the catalogue of this pass holds.
  Status SetCatalogueCount(std::uint64_t pictures);
  Result<StoreCounts> Counts();

 private:
  struct Impl;
  explicit PictureStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

}  // namespace kv::photos
